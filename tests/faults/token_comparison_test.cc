// A caller's guess against the stored token: it is accepted only when it is
// the token, byte for byte and in length, wherever it goes wrong. Every bit of
// every byte and every other length are tried, as a caller probing the token
// one byte at a time would.
#include <gtest/gtest.h>

#include <string>

#include "framework/interceptors/internal/token_cache.h"

namespace corvex::faults {
namespace {

using framework::interceptors::internal::TokensEqual;

// Bytes of every kind a token may hold: letters, digits, NUL, bytes with the
// high bit set and quotes.
const std::string& Token() {
  static const std::string token("s3\0cr\x80\xff\"t-7", 11);
  return token;
}

TEST(TokenComparison, AcceptsTheTokenFromAnyBuffer) {
  const std::string copy(Token().begin(), Token().end());
  EXPECT_TRUE(TokensEqual(Token(), copy));
  EXPECT_TRUE(TokensEqual("", ""));
}

TEST(TokenComparison, RejectsAGuessWrongInAnyBitOfAnyByte) {
  for (size_t at = 0; at < Token().size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string guess = Token();
      guess[at] = static_cast<char>(guess[at] ^ (1 << bit));
      EXPECT_FALSE(TokensEqual(Token(), guess)) << "byte " << at << ", bit " << bit;
      EXPECT_FALSE(TokensEqual(guess, Token())) << "byte " << at << ", bit " << bit;
    }
  }
}

TEST(TokenComparison, RejectsAGuessOfAnyOtherLength) {
  for (size_t length = 0; length < Token().size(); ++length) {
    const std::string prefix = Token().substr(0, length);
    EXPECT_FALSE(TokensEqual(Token(), prefix)) << "first " << length << " bytes";
    EXPECT_FALSE(TokensEqual(prefix, Token())) << "first " << length << " bytes";
  }
  // Longer guesses that start with the token, NUL bytes included: a
  // comparison that pads the shorter side must still see the lengths differ.
  for (const std::string& longer :
       {Token() + "x", Token() + std::string(1, '\0'), Token() + Token()}) {
    EXPECT_FALSE(TokensEqual(Token(), longer)) << longer.size() << " bytes";
    EXPECT_FALSE(TokensEqual(longer, Token())) << longer.size() << " bytes";
  }
}

}  // namespace
}  // namespace corvex::faults
