// Where the tests find the built machine libraries.
#ifndef PELMOT_TESTS_PLUGINS_H
#define PELMOT_TESTS_PLUGINS_H

#include <string>

#include "host/library.h"

namespace pelmot::testing {

inline std::string pluginPath(const std::string& fullName) {
    return std::string(PELMOT_PLUGIN_DIR) + "/" + fullName + ".so";
}

inline std::shared_ptr<Library> openPlugin(const std::string& fullName) { return Library::open(pluginPath(fullName)); }

}  // namespace pelmot::testing

#endif
