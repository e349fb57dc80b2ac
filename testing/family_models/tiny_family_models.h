#pragma once
// One tiny model per engine family, each from its family's test writer with the writer's default
// geometry (fixed-seed weights, tens of KiB).

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace test_families {

struct TinyFamilyModel {
  std::string family;  // the family's name, as its folder is named
  // Writes the model to `path`; false when the file cannot be written.
  std::function<bool(const std::string& path)> write;
};

// Every family of the engine, in a fixed order.
const std::vector<TinyFamilyModel>& tiny_family_models();

// A parameterised case's model, printed by its family's name.
void PrintTo(const TinyFamilyModel& model, std::ostream* out);

}  // namespace test_families
