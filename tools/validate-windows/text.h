// Texts as pelmot-validate.exe and the Windows test host print them: formatted, joined, counted,
// and escaped as pelmot-validate on Linux escapes them, so that no byte a library hands out can
// change a report's lines or the terminal.
#ifndef PELMOT_TOOLS_VALIDATE_WINDOWS_TEXT_H
#define PELMOT_TOOLS_VALIDATE_WINDOWS_TEXT_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace position {

// The longest texts a host takes: a record's, and FormatValue's.
const size_t kMaxRecordText = 1024;
const size_t kMaxValueText = 255;

inline std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* pattern, ...) {
    char text[1024];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

inline std::string join(const std::vector<std::string>& parts, const char* separator = ", ") {
    std::string result;
    for (const std::string& part : parts) result += (result.empty() ? "" : separator) + part;
    return result;
}

inline std::string counted(int count, const char* noun) {
    return format("%d %s%s", count, noun, count == 1 ? "" : "s");
}

// A text as the report shows it, as pelmot-validate on Linux shows it: control bytes and bytes
// above 127 (whose meaning is the host's code page's) as \xHH, the backslash as \\, so that no
// byte a library hands out can change the report's lines or the terminal.
inline std::string escaped(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else
            out += format("\\x%02X", c);
    }
    return out;
}
inline std::string escaped(const std::string& text) { return escaped(text.data(), text.size()); }

// A record's text in quotes, escaped; "(null)" for none.
inline std::string quoted(const char* text, size_t limit = kMaxRecordText) {
    return text == NULL ? std::string("(null)") : "\"" + escaped(text, strnlen(text, limit)) + "\"";
}
inline std::string quoted(const std::string& text) { return "\"" + escaped(text) + "\""; }

// "" for a text without control bytes (below 0x20, and 0x7F), else the first: "the control byte
// 0x1B (escape) at byte 3". `lineFeeds`: line feeds are no control bytes here (they part a command
// list's commands).
inline std::string controlByte(const std::string& text, bool lineFeeds) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        if ((c >= 0x20 && c != 0x7F) || (lineFeeds && c == '\n')) continue;
        const char* name = c == '\t'   ? " (tab)"
                           : c == '\n' ? " (line feed)"
                           : c == '\r' ? " (carriage return)"
                           : c == 0x1B ? " (escape)"
                           : c == 0x7F ? " (delete)"
                                       : "";
        return format("the control byte 0x%02X%s at byte %u", c, name, unsigned(i));
    }
    return "";
}

inline bool hasHighBytes(const std::string& text) {
    for (char c : text)
        if ((unsigned char)c > 127) return true;
    return false;
}

}  // namespace position

#endif
