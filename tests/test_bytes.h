#pragma once

// Target contents for the end-to-end tests, and what the patch commands make of them.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kMiB = 1 << 20;

// Deterministic bytes that differ from position to position.
std::string pattern(size_t size, unsigned seed = 1);

// What a move does to `s`: the destination gets the source bytes as they were, bytes
// past the end reading as zero, and the file grows when the destination passes its end.
std::string moved(std::string s, size_t from, size_t to, size_t length);

// `s` with `bytes` written at `at`, grown with zero bytes when they pass its end.
std::string with(std::string s, size_t at, const std::string& bytes);

std::string zeros(size_t n);

// A new build of a program: the old bytes shifted by an insertion of 100 bytes at
// `insertAt`, with a byte changed every `stride` bytes after it (addresses that moved).
std::string shiftedWithSparseChanges(const std::string& s, size_t insertAt, size_t stride);

// "1,234,567": a size as the maker's summary line gives it.
std::string withCommas(uint64_t value);

