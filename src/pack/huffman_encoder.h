// Length-limited canonical Huffman codes for the packed stream's tables.
//
// Code lengths come from package-merge, which gives the optimal prefix code
// under a length limit (15 bits here). Codes are canonical as the decoder
// rebuilds them: shorter codes first, codes of one length in ascending symbol
// order, values assigned consecutively, written most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/lz_format.h"

namespace kez {

constexpr int kMaxCodeLength = 15;
// Largest alphabet any table of the format uses (the main table).
constexpr int kMaxAlphabet = lzformat::kMainSymbols;

// Fills lengths[0..count) with optimal code lengths of at most maxLength bits
// for the given frequencies. Symbols of frequency 0 get length 0. A single used
// symbol gets length 1. count <= kMaxAlphabet, 1 <= maxLength <= 15, and
// 2^maxLength must be at least the number of used symbols.
void BuildCodeLengths(const uint32_t* freqs, int count, int maxLength, uint8_t* lengths);

// Canonical code values for the lengths (lengths 0..15); codes of absent
// symbols are left 0.
void BuildCanonicalCodes(const uint8_t* lengths, int count, uint16_t* codes);

// Sum of freqs[i] * lengths[i].
uint64_t CodedBits(const uint32_t* freqs, const uint8_t* lengths, int count);

// Kraft sum of the lengths scaled by 2^15 (32768 for a complete code).
uint32_t KraftSum(const uint8_t* lengths, int count);

}  // namespace kez
