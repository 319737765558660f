/*
 * Registers a few items in a NamedRegistry, tries to repeat two of the names, then reads the table
 * back twice: as the registry's own Entry and as a struct defined here.
 */
#include "pkg/platform/registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diskmon::registry {
namespace {

struct probe {
  int id = 0;
};

// An entry type of the caller's own, as the packages give theirs.
struct namedProbe {
  std::string name;
  std::shared_ptr<probe> p;
};

TEST(NamedRegistryTest, RegistersEachNameOnce) {
  NamedRegistry<probe> r("probe");
  EXPECT_TRUE(r.Entries().empty());
  auto a = std::make_shared<probe>(probe{1});
  auto b = std::make_shared<probe>(probe{2});
  // "b" goes in ahead of "a", so the sorted entries checked below can't come from the order of
  // registration.
  ASSERT_FALSE(r.Register("b", b));
  ASSERT_FALSE(r.Register("a", a));

  // A new item with id 3, so that a refusal that replaced the stored pointer would show.
  Error twice = r.Register("a", std::make_shared<probe>(probe{3}));
  EXPECT_EQ(twice.Text(), R"(probe "a" is already registered)");
  ASSERT_FALSE(r.Register("tab\there", a));
  EXPECT_EQ(r.Register("tab\there", a).Text(), R"(probe "tab\there" is already registered)");

  const std::vector<NamedRegistry<probe>::Entry> entries = r.Entries();
  ASSERT_EQ(entries.size(), 3u) << "a refusal leaves the table as it was";
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[0].item, a) << "the item registered first stays";
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_EQ(entries[1].item, b);

  // Entries fills the struct by position, so the name must come first and the pointer second; the
  // member names are free.
  const std::vector<namedProbe> own = r.Entries<namedProbe>();
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[1].name, "b");
  EXPECT_EQ(own[1].p->id, 2);
}

}  // namespace
}  // namespace diskmon::registry
