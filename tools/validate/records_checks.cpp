// The description checks: the records GetInfo hands out are well formed, and stay the same.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

#include "check_groups.h"
#include "host/describe.h"
#include "host/machine.h"

namespace pelmot::validate {
namespace {

// Judges the records that GetInfo returns, in two passes. recordProblems walks them and words each
// breach of the format, testing counts, pointers and text endings before it reads through them,
// and checkDescription goes on only if nothing was found. Then snapshot turns the records into one
// string, taken first as a reference and again while machines are created, worked and deleted, and
// any change of address or contents is listed. Bytes above 127 are merely noted and fail nothing.
std::string counted(int count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Each text is escaped before joining, so a control byte in a command cannot break up the line of
// the report that shows it.
std::string escapedList(const std::vector<std::string>& texts) {
    std::vector<std::string> shown;
    for (const std::string& text : texts) shown.push_back(escaped(text));
    return join(shown);
}

// The texts of the records that hold bytes above 127, which a host shows in its own code page.
std::vector<std::string> highBytes(const MachineInfo& info) {
    std::vector<std::string> found;
    // Adds at most one entry per text, since it returns at the first high byte. A text that isText
    // rejects is passed over here, as recordProblems reports it.
    auto look = [&](const char* value, const std::string& what) {
        if (!isText(value, kMaxRecordText)) return;
        // The cast matters where char is signed: there the byte 0xE9 reads as -23 and would never
        // compare above 127.
        for (const char* c = value; *c != '\0'; ++c)
            if (static_cast<unsigned char>(*c) > 127) {
                found.push_back(what + " " + quoted(value));
                return;
            }
    };
    look(info.fullName, "fullName");
    look(info.shortName, "shortName");
    look(info.author, "author");
    look(info.commands, "the command list");
    // This runs before the verdict on the records, so the count is not yet known to be sound. A
    // count that is too large is cut to kMaxCount, a negative one leaves the loop without a round,
    // and null entries are skipped.
    for (int i = 0; info.parameters != nullptr && i < std::min(info.parameterCount, kMaxCount); ++i)
        if (const ParameterInfo* p = info.parameters[i]) {
            look(p->name, "parameter " + std::to_string(i) + " name");
            look(p->description, "parameter " + std::to_string(i) + " description");
        }
    for (int i = 0; info.attributes != nullptr && i < std::min(info.attributeCount, kMaxCount); ++i)
        if (const AttributeInfo* a = info.attributes[i]) look(a->name, "attribute " + std::to_string(i) + " name");
    return found;
}

// What sound records declare, in words.
std::string summary(const MachineInfo& info) {
    const std::vector<std::string> commands = commandsOf(info.commands);
    // Reads like "3 parameters, 1 attribute, 0 commands, all well formed"; the commands are listed
    // in brackets only if there are some.
    return counted(info.parameterCount, "parameter") + ", " + counted(info.attributeCount, "attribute") + ", " +
           counted(static_cast<int>(commands.size()), "command") +
           (commands.empty() ? "" : " (" + escapedList(commands) + ")") + ", all well formed";
}

// Everything of the description a host reads, as one text, so that two readings compare.
std::string snapshot(const MachineInfo& info) {
    std::ostringstream out;
    // The two arrays go in by address, the texts by content. An array swapped for an equal copy
    // therefore counts as a change, while a text that merely moved does not. The reserved fields
    // are included, so a library that writes to them is noticed too.
    out << info.machineType << ' ' << info.version << ' ' << info.flags << ' ' << info.reserved1 << ' '
        << info.reserved2 << ' ' << info.parameterCount << ' ' << info.reserved3 << ' '
        << static_cast<const void*>(info.parameters) << ' ' << info.attributeCount << ' '
        << static_cast<const void*>(info.attributes) << ' ' << quoted(info.fullName) << ' ' << quoted(info.shortName)
        << ' ' << quoted(info.author) << ' ' << quoted(info.commands) << ' ' << info.reservedPointer << '\n';
    // The first snapshot is of records found sound, but a later one may meet records that have
    // changed since, so the guards against null and wild counts are needed here as well.
    for (int i = 0; info.parameters != nullptr && i < std::min(info.parameterCount, kMaxCount); ++i) {
        const ParameterInfo* p = info.parameters[i];
        // One line per record, starting with its address. A null entry leaves only that address on
        // its line, so the records after it keep their places.
        out << static_cast<const void*>(p);
        if (p != nullptr)
            out << ' ' << p->valueType << ' ' << quoted(p->name) << ' ' << quoted(p->description) << ' ' << p->minValue
                << ' ' << p->maxValue << ' ' << p->noValue << ' ' << p->flags << ' ' << p->defaultValue;
        out << '\n';
    }
    for (int i = 0; info.attributes != nullptr && i < std::min(info.attributeCount, kMaxCount); ++i) {
        const AttributeInfo* a = info.attributes[i];
        out << static_cast<const void*>(a);
        if (a != nullptr)
            out << ' ' << quoted(a->name) << ' ' << a->minValue << ' ' << a->maxValue << ' ' << a->defaultValue;
        out << '\n';
    }
    return out.str();
}

// Every way in which the records differ from the format, in words.
std::vector<std::string> recordProblems(const MachineInfo& info) {
    std::vector<std::string> problems;
    // The order of the tests matters: a text is searched for control bytes only once it is known
    // not to be null and to end within the limit. A text gets at most one message.
    auto text = [&](const char* value, const std::string& what, bool lineFeeds = false) {
        if (value == nullptr) {
            problems.push_back(what + " is null");
        } else if (!isText(value, kMaxRecordText)) {
            problems.push_back(what + " is not terminated within " + std::to_string(kMaxRecordText) + " characters");
        } else {
            const std::string control = controlByte(value, lineFeeds);
            if (!control.empty()) problems.push_back(what + " holds " + control + ": " + quoted(value));
        }
    };
    text(info.fullName, "fullName");
    text(info.shortName, "shortName");
    text(info.author, "author");
    // The one text in which line feeds are allowed.
    text(info.commands, "the command list", true);
    // The text helper above returns nothing, so the list is tested again before a std::string is
    // built from it, which would read on to a terminator that may not exist.
    if (isText(info.commands, kMaxRecordText)) {
        const std::string list = info.commands;
        if (!list.empty() && list.back() == '\n') problems.push_back("the command list ends in a line feed");
        // One message is enough, however many commands are empty.
        for (const std::string& command : commandsOf(info.commands))
            if (command.empty()) {
                problems.push_back("the command list holds an empty command");
                break;
            }
    }

    // The loop is reached only with a count within 0..kMaxCount and, if that is above 0, an array
    // to read from. An array given along with a count of 0 is accepted here, though not for
    // attributes below.
    if (info.parameterCount < 0 || info.parameterCount > kMaxCount) {
        problems.push_back("parameterCount " + std::to_string(info.parameterCount) + " is outside 0.." +
                           std::to_string(kMaxCount));
    } else if (info.parameterCount > 0 && info.parameters == nullptr) {
        problems.push_back("parameters is null with parameterCount " + std::to_string(info.parameterCount));
    } else {
        for (int i = 0; i < info.parameterCount; ++i) {
            const ParameterInfo* p = info.parameters[i];
            std::string what = "parameter " + std::to_string(i);
            if (p == nullptr) {
                problems.push_back(what + " is null");
                continue;
            }
            text(p->name, what + " name");
            text(p->description, what + " description");
            // The name joins the label only after it is known to be a text, so earlier messages
            // carry the index alone and later ones both, as in "parameter 2 (Level): ...".
            if (isText(p->name, kMaxRecordText)) what += " (" + escaped(p->name) + ")";
            // 0 stands for an unknown value type. It switches off the noValue test below, so such
            // a record is not reported a second time for lacking a sentinel that nobody can name.
            // This works as long as neither real sentinel is 0.
            int32_t sentinel = 0;
            if (p->valueType == kValueTypeByte)
                sentinel = kNoValueByte;
            else if (p->valueType == kValueTypeWord)
                sentinel = kNoValueWord;
            else
                problems.push_back(what + " has the unknown value type " + std::to_string(p->valueType));
            if (sentinel != 0 && p->noValue != sentinel)
                problems.push_back(what + ": noValue " + std::to_string(p->noValue) + " is not the sentinel " +
                                   std::to_string(sentinel) + " of its value type");
            // From here on the tests are independent, and one record can fail several. Together
            // they demand 0 <= minValue <= defaultValue <= maxValue < noValue. With minValue 10,
            // defaultValue 5 and maxValue 3, the default is reported both as below the minimum and
            // as above the maximum.
            if (p->minValue < 0)
                problems.push_back(what + ": minValue " + std::to_string(p->minValue) +
                                   " is negative, but values are unsigned");
            if (p->minValue > p->defaultValue)
                problems.push_back(what + ": defaultValue " + std::to_string(p->defaultValue) + " is below minValue " +
                                   std::to_string(p->minValue));
            if (p->defaultValue > p->maxValue)
                problems.push_back(what + ": defaultValue " + std::to_string(p->defaultValue) + " is above maxValue " +
                                   std::to_string(p->maxValue));
            // Strictly below, because a maxValue equal to noValue would make a legal value
            // indistinguishable from the mark for no value.
            if (p->maxValue >= p->noValue)
                problems.push_back(what + ": maxValue " + std::to_string(p->maxValue) + " is not below noValue " +
                                   std::to_string(p->noValue));
        }
    }

    if (info.attributeCount < 0 || info.attributeCount > kMaxCount) {
        problems.push_back("attributeCount " + std::to_string(info.attributeCount) + " is outside 0.." +
                           std::to_string(kMaxCount));
    } else if (info.attributeCount == 0 && info.attributes != nullptr) {
        // Attributes are stricter than parameters: with none declared, the array pointer has to be
        // null.
        problems.push_back("attributes is not null with attributeCount 0");
    } else if (info.attributeCount > 0 && info.attributes == nullptr) {
        problems.push_back("attributes is null with attributeCount " + std::to_string(info.attributeCount));
    } else {
        for (int i = 0; i < info.attributeCount; ++i) {
            const AttributeInfo* a = info.attributes[i];
            std::string what = "attribute " + std::to_string(i);
            if (a == nullptr) {
                problems.push_back(what + " is null");
                continue;
            }
            text(a->name, what + " name");
            if (isText(a->name, kMaxRecordText)) what += " (" + escaped(a->name) + ")";
            // Attribute values are signed and have no sentinel, so this one test covers them. It
            // also catches a reversed range, because with minValue 5 and maxValue 3 no default can
            // satisfy both halves.
            if (a->minValue > a->defaultValue || a->defaultValue > a->maxValue)
                problems.push_back(what + ": defaultValue " + std::to_string(a->defaultValue) + " is outside " +
                                   std::to_string(a->minValue) + ".." + std::to_string(a->maxValue));
        }
    }
    return problems;
}

}  // namespace

std::string quoted(const char* text) {
    return isText(text, kMaxRecordText) ? "\"" + escaped(text) + "\"" : "(no text)";
}

std::string controlByte(std::string_view text, bool lineFeeds) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass, since they are not control bytes here; highBytes lists them
        // separately. Only the first control byte is described: "a", a tab and "b" give "the
        // control byte 0x09 (tab) at byte 1".
        if ((byte >= 0x20 && byte != 0x7F) || (lineFeeds && byte == '\n')) continue;
        const char* name = byte == '\t'   ? " (tab)"
                           : byte == '\n' ? " (line feed)"
                           : byte == '\r' ? " (carriage return)"
                           : byte == 0x1B ? " (escape)"
                           : byte == 0x7F ? " (delete)"
                                          : "";
        // Two hexadecimal digits hold any byte, so the code takes 4 characters and a terminator,
        // and 8 are enough.
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", byte);
        return std::string("the control byte ") + code + name + " at byte " + std::to_string(i);
    }
    return "";
}

// A library under test may hand out any bytes: the list is split only once it is a text that ends.
std::vector<std::string> commandsOf(const char* list) {
    if (!isText(list, kMaxRecordText)) return {};
    return commandList(list);
}

void checkDescription(Reporter& r, const std::string& path) {
    r.step("loading the library");
    auto library = Library::open(path);
    const GetInfoFunction getInfo = library->getInfo();
    r.step("GetInfo");
    const MachineInfo* first = getInfo();
    const std::vector<std::string> problems = recordProblems(*first);
    // Gathered even from faulty records, and reported ahead of the verdict, because the function
    // may return there.
    const std::vector<std::string> high = highBytes(*first);
    if (!high.empty())
        r.info("records", "bytes above 127, shown escaped, which the host shows in its own code page: " + join(high));
    // Summed up only once the records are known to be sound.
    if (!verdict(r, "records", problems, problems.empty() ? summary(*first) : ""))
        return;  // the rest would read through the faulty records

    // The same address and the same contents before, while and after machines live.
    const std::string before = snapshot(*first);
    std::vector<std::string> changes;
    // The address is tested first, and contents are read only at the address already checked.
    // Records at a new address are reported without being read, as nothing is known about them.
    auto compare = [&](const char* when) {
        r.step("GetInfo %s", when);
        const MachineInfo* now = getInfo();
        if (now != first)
            changes.push_back(std::string("another address ") + when);
        else if (snapshot(*now) != before)
            changes.push_back(std::string("changed contents ") + when);
    };
    compare("on a second call");
    {
        // The inner scope sets when the machines die: its closing brace deletes them, so that the
        // last comparison sees the records with none alive.
        std::vector<std::unique_ptr<Machine>> machines;
        for (int i = 0; i < 3; ++i) {
            r.step("CreateMachine and Init, machine %d", i);
            machines.push_back(std::make_unique<Machine>(library));
            // Repeated after each creation, so a library that rewrites its records for every new
            // machine is caught even if a later one puts them back.
            compare("with machines alive");
        }
        for (auto& m : machines) {
            r.step("Tick and Work");
            m->tick();
            RoomyBlock frames(512, 1000.0f);
            for (int32_t mode = 0; mode < 4; ++mode) m->work(frames.data(), 256, mode);
            // The texts are dropped. The calls are made so that this part of the library has run
            // too before the records are compared again.
            for (int p = 0; p < m->parameterCount(); ++p) m->formatValue(p, m->parameter(p).defaultValue);
        }
        compare("after machines worked");
    }
    compare("after all machines were deleted");
    // The last argument goes before the collected changes, giving sentences such as "GetInfo
    // returned another address on a second call".
    verdict(r, "getinfo-stable", changes, "same address and contents across calls and machine lifetimes",
            "GetInfo returned ");
}

}  // namespace pelmot::validate
