// Tokenizers over a set of delimiter characters, with double-quoted tokens.
//
// `CTokenizer` walks 8-bit text and `CTokenizerW` UTF-16 text; both share one
// implementation. A tokenizer keeps pointers to the text and to the delimiter
// set it was given, so both must outlive it. Not thread-safe: one tokenizer
// belongs to one caller.
//
// Every token is copied into a caller's buffer of a given size, which bounds
// what a hostile header or command line can make us copy.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

template <class Ch>
class CTokenizerT {
 public:
  // text and delimiters are NUL-terminated; either may be null (no tokens).
  CTokenizerT(const Ch* text, const Ch* delimiters) : pos_(text), delimiters_(delimiters) {}

  // The next token into buffer (at most size - 1 characters and a NUL).
  // Delimiters before the token are skipped. With stripQuotes, a token that
  // starts with a double quote runs to the next double quote (delimiters
  // included; the quotes are not copied) or to the end of the text, and ""
  // gives an empty token. Returns false at the end of the text, and when the
  // token does not fit: then the buffer holds its first size - 1 characters
  // and the position stays inside the token.
  bool NextToken(Ch* buffer, std::size_t size, bool stripQuotes);

  // As NextToken without quote stripping, except that a double-quoted span
  // inside a token keeps its delimiters and its quotes: with the blank as
  // delimiter, "a b" c yields the token "a b" (quotes included), then c.
  bool NextTokenWithQuotes(Ch* buffer, std::size_t size);

 private:
  bool IsDelimiter(Ch c) const;
  // Copies [begin, end) into buffer; false (and position inside) when it does not fit.
  bool Copy(const Ch* begin, const Ch* end, Ch* buffer, std::size_t size);

  const Ch* pos_;
  const Ch* delimiters_;
};

using CTokenizer = CTokenizerT<char>;
using CTokenizerW = CTokenizerT<WCHAR>;

extern template class CTokenizerT<char>;
extern template class CTokenizerT<WCHAR>;
