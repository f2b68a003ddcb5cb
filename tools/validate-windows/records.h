// A machine's records as a host reads them at their 32-bit byte offsets: whether they are well
// formed, what they describe, and their bytes to compare two readings. pelmot-validate.exe's
// records checks and the Windows test host stand on it.
#ifndef PELMOT_TOOLS_VALIDATE_WINDOWS_RECORDS_H
#define PELMOT_TOOLS_VALIDATE_WINDOWS_RECORDS_H

#include "position.h"
#include "text.h"

namespace position {

// Parameter or attribute counts beyond this are garbage.
const int32_t kMaxCount = 1024;

// Walks a machine's description through fixed byte offsets, from the info record to its arrays of
// pointers and on to each parameter and attribute record. recordProblems has to come first: it
// bounds the counts and texts and tests the pointers, collecting findings instead of stopping at
// the first. describe and recordBytes then follow the same record pointers and counts without
// testing them, so they need records that gave no problems. describe turns the words into a
// Description with a layout for the global values, and recordBytes flattens records and texts into
// one string to compare.
inline bool isText(const char* text, size_t limit) { return text != NULL && strnlen(text, limit + 1) <= limit; }

struct Parameter {
    int32_t valueType, minValue, maxValue, noValue, defaultValue;
    // Bytes the value takes and where it starts; describe packs the values in record order without
    // padding.
    int width, offset;  // in the global value block
};
struct Attribute {
    int32_t minValue, maxValue, defaultValue;
};

// What a host reads of a machine's description, once the records are known to be sound.
struct Description {
    // In record order, so an index here is the index in the machine's own array.
    std::vector<Parameter> parameters;
    std::vector<Attribute> attributes;
    int commandCount = 0;
    // Sum of all parameter widths, which is also the offset one more parameter would get.
    int globalSize = 0;
    // A copy, so it does not depend on the record's memory afterwards.
    std::string fullName;
};

// Splits at line feeds and keeps empty pieces: "a\n\nb" gives "a", "", "b", and "a\n" gives "a",
// "". recordProblems relies on this to find empty commands. An empty list gives no commands rather
// than one empty one.
inline std::vector<std::string> commandsOf(const char* list) {
    std::vector<std::string> commands;
    // isText has to come first, since it rules out null before the list is dereferenced and bounds
    // the copy below.
    if (!isText(list, kMaxRecordText) || *list == '\0') return commands;
    std::string rest(list);
    size_t start = 0;
    for (size_t end; (end = rest.find('\n', start)) != std::string::npos; start = end + 1)
        commands.push_back(rest.substr(start, end - start));
    // The piece after the last line feed, or the whole list when it has none.
    commands.push_back(rest.substr(start));
    return commands;
}

// Every way in which the records differ from the format, in words; the texts with bytes above 127
// (which the host shows in its own code page) into `notes`.
inline std::vector<std::string> recordProblems(const void* info, std::vector<std::string>* notes = NULL) {
    std::vector<std::string> problems;
    auto problem = [&](const std::string& text) { problems.push_back(text); };
    // The order matters: controlByte, quoted and hasHighBytes run only on a text already known to
    // end within the limit. Control bytes are a problem, but high bytes only a note, dropped when
    // the caller passes no `notes`.
    auto text = [&](const void* record, int offset, const std::string& what, bool commandList = false) {
        const char* value = pointerAt<const char>(record, offset);
        if (value == NULL) {
            problem(what + " is null");
        } else if (!isText(value, kMaxRecordText)) {
            problem(what + format(" is not terminated within %u characters", unsigned(kMaxRecordText)));
        } else {
            const std::string control = controlByte(value, commandList);
            if (!control.empty()) problem(what + " holds " + control + ": " + quoted(value));
            if (hasHighBytes(value) && notes != NULL) notes->push_back(what + " " + quoted(value));
        }
    };
    text(info, kFullName, "fullName");
    text(info, kShortName, "shortName");
    text(info, kAuthor, "author");
    text(info, kCommands, "the command list", true);
    const char* commands = pointerAt<const char>(info, kCommands);
    // A null or unterminated list was already reported by the call above, so it is only kept from
    // being read here.
    if (isText(commands, kMaxRecordText)) {
        const std::string list = commands;
        // A trailing line feed also leaves an empty last piece, so such a list gets this problem
        // and the one below.
        if (!list.empty() && list.back() == '\n') problem("the command list ends in a line feed");
        for (const std::string& command : commandsOf(commands))
            if (command.empty()) {
                // Reported once, however many commands are empty.
                problem("the command list holds an empty command");
                break;
            }
    }
    // Read as signed, so a word of 0xFFFFFFFF counts as -1 and falls outside the range.
    const int32_t parameterCount = int32_t(wordAt(info, kParameterCount));
    const void* parameters = pointerAt<const void>(info, kParameters);
    if (parameterCount < 0 || parameterCount > kMaxCount) {
        problem(format("parameterCount %d is outside 0..%d", parameterCount, kMaxCount));
    } else if (parameterCount > 0 && parameters == NULL) {
        problem(format("parameters is null with parameterCount %d", parameterCount));
    } else {
        // Reached only with a count in range and, if it is above 0, an array to read. With a count
        // of 0 the array pointer may be anything, unlike the one for attributes.
        for (int i = 0; i < parameterCount; ++i) {
            // The array holds 32-bit pointers to the records, not the records themselves, hence
            // steps of 4 bytes.
            const void* p = pointerAt<const void>(parameters, 4 * i);
            std::string what = format("parameter %d", i);
            if (p == NULL) {
                problem(what + " is null");
                // The checks below would read fields through the null pointer.
                continue;
            }
            text(p, kName, what + " name");
            text(p, kDescription, what + " description");
            const char* name = pointerAt<const char>(p, kName);
            // Added only once the name is known to be terminated, which keeps strlen within
            // bounds. The problems that follow then show it, as in "parameter 3 (Cutoff): ...".
            if (isText(name, kMaxRecordText)) what += " (" + escaped(name, strlen(name)) + ")";
            const int32_t type = int32_t(wordAt(p, kValueType)), minValue = int32_t(wordAt(p, kMin)),
                          maxValue = int32_t(wordAt(p, kMax)), noValue = int32_t(wordAt(p, kNoValue)),
                          defaultValue = int32_t(wordAt(p, kDefault));
            // Here 0 stands for an unknown type. It turns off the noValue comparison, while the
            // range checks below still run.
            const int32_t sentinel = type == 2 ? 255 : type == 3 ? 65535 : 0;
            if (sentinel == 0) problem(what + format(" has the unknown value type %d", type));
            if (sentinel != 0 && noValue != sentinel)
                problem(what + format(": noValue %d is not the sentinel %d of its value type", noValue, sentinel));
            // Together these checks demand 0 <= minValue <= defaultValue <= maxValue < noValue. A
            // type 2 parameter can thus reach 254 at most, as 255 is its noValue. Each broken link
            // is reported on its own.
            if (minValue < 0) problem(what + format(": minValue %d is negative, but values are unsigned", minValue));
            if (minValue > defaultValue)
                problem(what + format(": defaultValue %d is below minValue %d", defaultValue, minValue));
            if (defaultValue > maxValue)
                problem(what + format(": defaultValue %d is above maxValue %d", defaultValue, maxValue));
            if (maxValue >= noValue) problem(what + format(": maxValue %d is not below noValue %d", maxValue, noValue));
        }
    }
    const int32_t attributeCount = int32_t(wordAt(info, kAttributeCount));
    const void* attributes = pointerAt<const void>(info, kAttributes);
    if (attributeCount < 0 || attributeCount > kMaxCount) {
        problem(format("attributeCount %d is outside 0..%d", attributeCount, kMaxCount));
    } else if (attributeCount == 0 && attributes != NULL) {
        // Stricter than for parameters: without attributes the pointer itself has to be null.
        problem("attributes is not null with attributeCount 0");
    } else if (attributeCount > 0 && attributes == NULL) {
        problem(format("attributes is null with attributeCount %d", attributeCount));
    } else {
        for (int i = 0; i < attributeCount; ++i) {
            const void* a = pointerAt<const void>(attributes, 4 * i);
            std::string what = format("attribute %d", i);
            if (a == NULL) {
                problem(what + " is null");
                continue;
            }
            text(a, kAttributeName, what + " name");
            const int32_t minValue = int32_t(wordAt(a, kAttributeMin)), maxValue = int32_t(wordAt(a, kAttributeMax)),
                          defaultValue = int32_t(wordAt(a, kAttributeDefault));
            // Negative bounds are allowed here. Swapped bounds are caught too, because no default
            // fits them: with 5..3, a default of 4 is below 5.
            if (minValue > defaultValue || defaultValue > maxValue)
                problem(what + format(": defaultValue %d is outside %d..%d", defaultValue, minValue, maxValue));
        }
    }
    return problems;
}

// Sound records only.
inline Description describe(const void* info) {
    Description d;
    const void* parameters = pointerAt<const void>(info, kParameters);
    for (int i = 0; i < int32_t(wordAt(info, kParameterCount)); ++i) {
        const void* p = pointerAt<const void>(parameters, 4 * i);
        Parameter x;
        x.valueType = int32_t(wordAt(p, kValueType));
        x.minValue = int32_t(wordAt(p, kMin));
        x.maxValue = int32_t(wordAt(p, kMax));
        x.noValue = int32_t(wordAt(p, kNoValue));
        x.defaultValue = int32_t(wordAt(p, kDefault));
        x.width = valueWidth(x.valueType);
        // The offset is the total so far, taken before this width is added: widths of 1, 2 and 1
        // would give offsets 0, 1 and 3 and a globalSize of 4.
        x.offset = d.globalSize;
        d.globalSize += x.width;
        d.parameters.push_back(x);
    }
    const void* attributes = pointerAt<const void>(info, kAttributes);
    for (int i = 0; i < int32_t(wordAt(info, kAttributeCount)); ++i) {
        const void* a = pointerAt<const void>(attributes, 4 * i);
        d.attributes.push_back({int32_t(wordAt(a, kAttributeMin)), int32_t(wordAt(a, kAttributeMax)),
                                int32_t(wordAt(a, kAttributeDefault))});
    }
    // An empty list counts as 0 commands.
    d.commandCount = int(commandsOf(pointerAt<const char>(info, kCommands)).size());
    d.fullName = pointerAt<const char>(info, kFullName);
    return d;
}

// Everything of the records a host reads, as bytes, so that two readings compare.
inline std::string recordBytes(const void* info) {
    // The fixed part of the info record, copied raw, so pointer words within it are compared as
    // well. The texts are added separately because the record only points to them, and a text
    // rewritten in place would otherwise go unseen.
    std::string bytes(static_cast<const char*>(info), 60);
    // The line feed closes each text, so that "ab", "c" and "a", "bc" give different bytes. A null
    // text gets a marker, as building a string from it would be undefined.
    auto add = [&](const char* text) { bytes += text != NULL ? std::string(text) + '\n' : std::string("(null)\n"); };
    for (int offset : {kFullName, kShortName, kAuthor, kCommands}) add(pointerAt<const char>(info, offset));
    const void* parameters = pointerAt<const void>(info, kParameters);
    for (int i = 0; i < int32_t(wordAt(info, kParameterCount)); ++i) {
        const void* p = pointerAt<const void>(parameters, 4 * i);
        // The record's own 32 bytes come before its two texts, for the same reason as above.
        bytes.append(static_cast<const char*>(p), 32);
        add(pointerAt<const char>(p, kName));
        add(pointerAt<const char>(p, kDescription));
    }
    const void* attributes = pointerAt<const void>(info, kAttributes);
    for (int i = 0; i < int32_t(wordAt(info, kAttributeCount)); ++i) {
        const void* a = pointerAt<const void>(attributes, 4 * i);
        bytes.append(static_cast<const char*>(a), 16);
        add(pointerAt<const char>(a, kAttributeName));
    }
    return bytes;
}

}  // namespace position

#endif
