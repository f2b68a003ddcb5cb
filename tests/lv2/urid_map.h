// The URID map that the LV2 tests and benchmarks hand a plug-in, as a host does: every URI gets a
// number of its own, from 1, the same one each time it is asked for.
#ifndef PELMOT_TESTS_LV2_URID_MAP_H
#define PELMOT_TESTS_LV2_URID_MAP_H

#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <map>
#include <string>

namespace pelmot::testing {

class UridMap {
public:
    UridMap() : map_{this, &UridMap::map}, feature_{LV2_URID__map, &map_} {}
    LV2_URID id(const char* text) { return map(this, text); }
    LV2_URID_Map* map() { return &map_; }
    const LV2_Feature* feature() const { return &feature_; }

private:
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* text) {
        auto& ids = static_cast<UridMap*>(handle)->ids_;
        return ids.emplace(text, static_cast<LV2_URID>(ids.size() + 1)).first->second;
    }
    std::map<std::string, LV2_URID> ids_;
    LV2_URID_Map map_;
    LV2_Feature feature_;
};

}  // namespace pelmot::testing

#endif
