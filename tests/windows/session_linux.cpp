// The scripted sessions of session.h through the Linux build of a machine library, on the host
// stand-in. Usage: session_linux <library> <output file>
#include <cstdio>
#include <memory>
#include <string>

#include "host/host_error.h"
#include "host/machine.h"
#include "tests/windows/session.h"

namespace {

// Passes the calls of session::run straight to one pelmot::Machine, so the shared script decides
// the timings, values and blocks and this class adds none of its own. main builds one for each
// seed, reads its description and hands both to run.
class StandInHost : public session::Host {
public:
    explicit StandInHost(std::shared_ptr<pelmot::Library> library) : machine_(std::move(library)) {}

    void setTiming(int32_t samplesPerSecond, int32_t samplesPerTick) override {
        machine_.setTiming(pelmot::Timing{samplesPerSecond, samplesPerTick});
    }
    void setParameter(int index, int32_t value) override { machine_.setParameter(index, value); }
    void tick() override { machine_.tick(); }
    void setAttribute(int index, int32_t value) override { machine_.setAttribute(index, value); }
    void applyAttributes() override { machine_.applyAttributes(); }
    bool work(float* frames, int32_t count, int32_t mode) override { return machine_.work(frames, count, mode); }
    void runCommand(int32_t index) override { machine_.runCommand(index); }
    const char* formatValue(int32_t parameter, int32_t value) override {
        return machine_.formatValue(parameter, value);
    }
    int messageCount() override { return static_cast<int>(machine_.messages().size()); }
    const char* message(int index) override { return machine_.messages().at(static_cast<size_t>(index)).c_str(); }

    // Gives the script the ranges it draws values from, read from the machine's own info, so they
    // follow the library under test.
    session::Description description() const {
        session::Description d{};
        const MachineInfo& info = machine_.info();
        d.parameterCount = info.parameterCount;
        for (int i = 0; i < info.parameterCount; ++i)
            d.parameters[i] = {info.parameters[i]->minValue, info.parameters[i]->maxValue};
        d.attributeCount = info.attributeCount;
        for (int i = 0; i < info.attributeCount; ++i)
            d.attributes[i] = {info.attributes[i]->minValue, info.attributes[i]->maxValue};
        // Commands are separated by newlines, so the count is one more than the newlines: "A\nB"
        // gives 2. run draws from -1 to this count inclusive, one index beyond either end.
        d.commandCount = 1;
        for (const char* c = info.commands; *c != '\0'; ++c) d.commandCount += *c == '\n';
        return d;
    }

private:
    pelmot::Machine machine_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: session_linux <library> <output file>\n");
        return 2;
    }
    try {
        // Opened before the output file, so a library that fails to load does not truncate an
        // earlier output.
        auto library = pelmot::Library::open(argv[1]);
        std::FILE* out = std::fopen(argv[2], "w");
        if (out == nullptr) {
            std::perror(argv[2]);
            return 2;
        }
        // The seeds share the library but each gets a new machine, so no session depends on the
        // state the previous one left.
        for (uint32_t seed : session::kSeeds) {
            StandInHost host(library);
            session::run(host, host.description(), seed, out);
        }
        // Closing flushes what is still buffered, so a write that fails only here still gives exit
        // status 1.
        return std::fclose(out) == 0 ? 0 : 1;
    } catch (const pelmot::HostError& error) {
        std::fprintf(stderr, "session_linux: %s\n", error.what());
        return 1;
    }
}
