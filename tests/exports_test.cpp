// What the built plug-in files themselves offer and need: exactly the two exports, and nothing at
// run time but the C library.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#include "tests/plugins.h"

namespace pelmot {
namespace {

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return "";
    std::string output;
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
    return output;
}

// The names a dynamic symbol table defines, read by binutils from the file itself.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
    std::istringstream lines(run("nm -D --defined-only '" + path + "'"));
    std::set<std::string> names;
    std::string address, type, name;
    while (lines >> address >> type >> name) names.insert(name);
    return names;
}

std::set<std::string> neededLibraries(const std::string& path) {
    std::istringstream lines(run("readelf -d '" + path + "'"));
    std::set<std::string> needed;
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find("(NEEDED)");
        if (open == std::string::npos) continue;
        const size_t from = line.find('[') + 1;
        needed.insert(line.substr(from, line.find(']') - from));
    }
    return needed;
}

// The role names the test cases; the full name finds the built file.
struct CheckedPlugin {
    const char* role;
    const char* fullName;
};
void PrintTo(const CheckedPlugin& plugin, std::ostream* out) { *out << plugin.fullName; }

class PluginFile : public ::testing::TestWithParam<CheckedPlugin> {};

TEST_P(PluginFile, ExportsExactlyGetInfoAndCreateMachine) {
    EXPECT_EQ(definedDynamicSymbols(testing::pluginPath(GetParam().fullName)),
              (std::set<std::string>{"CreateMachine", "GetInfo"}));
}

TEST_P(PluginFile, NeedsNothingButTheCLibrary) {
    const std::set<std::string> needed = neededLibraries(testing::pluginPath(GetParam().fullName));
    EXPECT_TRUE(needed.count("libc.so.6")) << GetParam().fullName;
    for (const std::string& library : needed) {
        // glibc: the C library, its maths and its dynamic loader.
        const bool runtime = library == "libc.so.6" || library == "libm.so.6" || library.rfind("ld-linux", 0) == 0;
        const bool sanitizer = library.rfind("libasan", 0) == 0 || library.rfind("libubsan", 0) == 0;
        EXPECT_TRUE(runtime || sanitizer) << GetParam().fullName << " needs " << library;
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginFile, ::testing::Values(PELMOT_EXPORT_CHECKED_PLUGINS),
                         [](const ::testing::TestParamInfo<CheckedPlugin>& param) {
                             return std::string(param.param.role);
                         });

}  // namespace
}  // namespace pelmot
