// Looking a machine up by name among hostile libraries: nothing of a library runs in the caller
// but the one chosen, so a library whose constructor crashes or ends the process, in a folder
// searched by name, harms neither the host stand-in nor pelmot-render.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/host_error.h"
#include "host/machine_finder.h"
#include "scratch.h"

namespace {

using pelmot::testing::Scratch;

std::string broken(const std::string& name) { return std::string(PELMOT_BROKEN_DIR) + "/" + name + ".so"; }

// The files of `folder` mapped into this process.
std::set<std::string> loadedFrom(const std::string& folder) {
    std::set<std::string> loaded;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find(folder + "/");
        if (at != std::string::npos) loaded.insert(line.substr(at + folder.size() + 1));
    }
    return loaded;
}

// A plug-in folder in name order: a crashing constructor, an exiting one, a third export, a sound
// machine, a folder and a FIFO.
void fillHostileFolder(const Scratch& folder) {
    std::filesystem::copy_file(broken("broken_constructor_crash"), folder / "a-crash.so");
    std::filesystem::copy_file(broken("broken_constructor_exit"), folder / "b-exit.so");
    std::filesystem::copy_file(broken("broken_extra_export"), folder / "c-extra.so");
    std::filesystem::copy_file(broken("broken_none"), folder / "d-sound.so");
    std::filesystem::create_directory(folder / "e-folder.so");
    ASSERT_EQ(mkfifo((folder / "f-fifo.so").c_str(), 0644), 0);
}

TEST(MachineFinder, LoadsNothingButTheMachineChosen) {
    Scratch folder;
    fillHostileFolder(folder);

    std::vector<pelmot::PassedOver> passedOver;
    const std::vector<pelmot::FoundMachine> found = pelmot::listMachines({folder.path()}, &passedOver);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, folder / "d-sound.so");
    EXPECT_EQ(found[0].fullName, "pelmot Broken");
    EXPECT_EQ(found[0].shortName, "Broken");
    std::vector<std::string> why;
    for (const pelmot::PassedOver& file : passedOver)
        why.push_back(file.path.substr(folder.path().size() + 1) + ": " + file.why);
    const std::vector<std::string> expected = {
        "a-crash.so: crashed while loading (Segmentation fault)",
        "b-exit.so: ended the process while loading",
        "c-extra.so: does not export exactly GetInfo and CreateMachine",
        "e-folder.so: not a regular file (a directory)",
        "f-fifo.so: not a regular file (a FIFO)",
    };
    EXPECT_EQ(why, expected);
    EXPECT_EQ(loadedFrom(folder.path()), std::set<std::string>{}) << "listing loaded a library into the caller";

    const auto library = pelmot::findMachine("Broken", {folder.path()});
    EXPECT_EQ(library->path(), folder / "d-sound.so");
    EXPECT_EQ(loadedFrom(folder.path()), std::set<std::string>{"d-sound.so"});

    try {
        pelmot::findMachine("Nothing", {folder.path()});
        ADD_FAILURE() << "no machine is called Nothing";
    } catch (const pelmot::HostError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("found:\n  pelmot Broken (Broken)  " + folder / "d-sound.so"), std::string::npos)
            << message;
        EXPECT_NE(message.find("passed over:\n  " + folder / "a-crash.so" + " (crashed while loading"),
                  std::string::npos)
            << message;
    }
}

// The render by name, with the hostile folder given on the command line and in the environment.
TEST(MachineFinder, HostileLibrariesDoNotAffectARenderByName) {
    using pelmot::testing::shellQuoted;
    Scratch plugins;
    fillHostileFolder(plugins);
    const std::string render = shellQuoted(PELMOT_RENDER_COMMAND);
    const std::string job = " -m Tarvel --set FeedBack=96 --demo --tail 0 -o out.wav";
    for (const std::string& command :
         {render + " --plugin-dir " + shellQuoted(plugins.path()) + job,
          "env PELMOT_PLUGIN_PATH=" + shellQuoted(plugins.path() + ":/nonexistent") + " " + render + job}) {
        SCOPED_TRACE(command);
        Scratch work;
        const pelmot::testing::Outcome run = pelmot::testing::runCommand(command, work.path(), 120);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(work.entries(), std::set<std::string>{"out.wav"});
        EXPECT_GT(std::filesystem::file_size(work / "out.wav"), 100000u);
    }
}

}  // namespace
