#pragma once
// For tests of the backend's records: a table of bodies, each read strictly as one type and
// either written back (compactly, keys in declared order) or refused with a reader's sentence.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "support/json/record.h"

namespace hesk::backend_client::testing {

struct RecordCase {
  const char* name;
  std::string body;
  // The record written back, or "error: " and a part of the reader's sentence.
  std::string expected;
};

template <typename T>
void check_record_cases(std::span<const RecordCase> cases) {
  for (const RecordCase& c : cases) {
    auto decoded = support::json::decode<T>(c.body);
    if (c.expected.starts_with("error: ")) {
      const std::string wanted = c.expected.substr(7);
      if (decoded) {
        ADD_FAILURE() << c.name << ": read as " << support::json::encode(*decoded) << ", expected a refusal";
      } else {
        // The sentence and the member it names.
        const std::string said = decoded.error().text() + " [" + decoded.error().path + "]";
        EXPECT_NE(said.find(wanted), std::string::npos) << c.name << ": " << said << " does not say " << wanted;
      }
    } else if (!decoded) {
      ADD_FAILURE() << c.name << ": refused: " << decoded.error().text();
    } else {
      EXPECT_EQ(support::json::encode(*decoded), c.expected) << c.name;
    }
  }
}

}  // namespace hesk::backend_client::testing
