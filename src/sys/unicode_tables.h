#pragma once
// Unicode character classes for debug quoting; the tables are generated (unicode_tables.cpp).

namespace vyk {

// Returns whether `c` is printable: a code point whose general category is none of Cc, Cf, Cs,
// Co, Cn, Zl, Zp, Zs (the ASCII space excepted, which is printable).
bool is_unicode_printable(char32_t c);

// Returns whether `c` has the Grapheme_Extend property (combining marks and the like).
bool is_grapheme_extend(char32_t c);

}  // namespace vyk
