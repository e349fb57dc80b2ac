#pragma once
// For reader tests: a JSON object assembled from raw member texts, so each case can drop,
// replace or add one member of an otherwise valid record.

#include <string>
#include <utility>
#include <vector>

namespace hesk::meeting::testing {

class JsonMembers {
 public:
  JsonMembers(std::initializer_list<std::pair<std::string, std::string>> members) : members_(members) {}

  JsonMembers without(const std::string& key) const {
    JsonMembers out = *this;
    std::erase_if(out.members_, [&](const auto& m) { return m.first == key; });
    return out;
  }
  // Replaces the member's value, or appends the member when it is not there.
  JsonMembers with(const std::string& key, std::string raw) const {
    JsonMembers out = *this;
    for (auto& m : out.members_) {
      if (m.first == key) {
        m.second = std::move(raw);
        return out;
      }
    }
    out.members_.emplace_back(key, std::move(raw));
    return out;
  }
  // Appends the member even when it is there already.
  JsonMembers repeated(const std::string& key, std::string raw) const {
    JsonMembers out = *this;
    out.members_.emplace_back(key, std::move(raw));
    return out;
  }

  std::string text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) out += ",";
      out += "\"" + members_[i].first + "\":" + members_[i].second;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace hesk::meeting::testing
