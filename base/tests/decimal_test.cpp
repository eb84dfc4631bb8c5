/*
 * Runs parse_decimal over a table: ASCII digits give a number, leading zeros included, and a plus
 * sign is accepted when the caller allows it. Other text gives an empty optional, never a partly
 * read number.
 */
#include <gtest/gtest.h>

#include "base/decimal.h"

using namespace brindlemark;

TEST(Decimal, ReadsWhatFilesWriteAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    DecimalSign sign;
    std::optional<uint64_t> value;
  };
  // The largest 64-bit value, 18446744073709551615, is still read; one more is refused, not
  // wrapped to 0.
  const Case cases[] = {
      {"0", DecimalSign::None, 0},
      {"7", DecimalSign::None, 7},
      {"0080", DecimalSign::None, 80},
      {"18446744073709551615", DecimalSign::None, UINT64_MAX},
      {"18446744073709551616", DecimalSign::None, std::nullopt},
      {"99999999999999999999", DecimalSign::None, std::nullopt},
      {"", DecimalSign::None, std::nullopt},
      {"+7", DecimalSign::None, std::nullopt},
      {"+7", DecimalSign::PlusAllowed, 7},
      {"+", DecimalSign::PlusAllowed, std::nullopt},
      {"++7", DecimalSign::PlusAllowed, std::nullopt},
      {"-7", DecimalSign::PlusAllowed, std::nullopt},
      {" 7", DecimalSign::None, std::nullopt},
      {"7 ", DecimalSign::None, std::nullopt},
      {"1e3", DecimalSign::None, std::nullopt},
      {"3.5", DecimalSign::None, std::nullopt},
      {"\xD9\xA3", DecimalSign::None, std::nullopt},  // an Arabic-Indic three is no ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.sign), c.value) << c.text;
}
