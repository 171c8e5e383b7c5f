// The Base64 of the Encryptor's text forms: written with the standard
// alphabet, "=" completion and no line breaks; read forgivingly, as the
// stored texts have always been read: every character outside the alphabet
// ("=", blanks and line breaks included) is skipped, a NUL ends the text,
// and a last group of two or three letters still gives its one or two bytes
// (a single letter gives none). Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace EncryptorUtil {

std::string Base64Encode(const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace EncryptorUtil
