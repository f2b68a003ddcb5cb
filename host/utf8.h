// Texts from outside (file names, a library's records) made fit for formats that demand UTF-8.
#ifndef PELMOT_HOST_UTF8_H
#define PELMOT_HOST_UTF8_H

#include <string>
#include <string_view>

namespace pelmot {

// The text with every byte that does not belong to a well-formed UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF included) replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace pelmot

#endif
