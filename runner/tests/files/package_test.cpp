// The file-boundary library the program carries: its manifest names the native package this
// build makes, at the version that package's own manifest gives.

#include "files/package.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvane::files {
namespace {

// Files are read as raw bytes, since callers compare them whole with what the program carries. A
// file that cannot be opened gives an empty string, not an error, so it shows up as a failed parse
// or comparison.
std::string source(const std::string& relative) {
  std::ifstream in(std::string(CORVANE_TEST_DATA) + "/../../src/files/" + relative,
                   std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(Package, TheCarriedManifestNamesThisBuildsNativePackage) {
  auto manifest = Manifest::carried();
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->name, "corvane-file-boundary");
  // This is only a prefix: the native package's name may go on after the platform, so the check
  // below is starts_with and the full name is taken from the native manifest.
  const std::string wanted = manifest->name + "-" + std::string(platform());
  auto native = json::parse(source("native/package.json"));
  ASSERT_TRUE(native);
  auto shipped = Shipped::from_json(*native);
  ASSERT_TRUE(shipped);
  const auto& name = (*native)["name"].get_ref<const std::string&>();
  EXPECT_TRUE(name.starts_with(wanted)) << name;
  // This must stop the test, as at() throws for a name that is not there.
  ASSERT_TRUE(manifest->optional_dependencies.contains(name));
  EXPECT_EQ(manifest->optional_dependencies.at(name), shipped->version);
  EXPECT_EQ(manifest_text(), source("package.json"));
  EXPECT_EQ(boundary_script(), source("js/file-boundary.mjs"));
  // The hint names the build's own install step, never a registry install of the name.
  const auto hint = install_hint(*manifest);
  EXPECT_TRUE(hint.starts_with("corvane-file-boundary@" + manifest->version + " is not installed"))
      << hint;
  EXPECT_NE(hint.find("scripts/install-files"), std::string::npos);
  EXPECT_EQ(hint.find("npm install"), std::string::npos);
  // The hint gives the script's path from the folder above the runner, so moving or renaming the
  // script has to fail here.
  EXPECT_TRUE(
      std::filesystem::exists(std::string(CORVANE_TEST_DATA) + "/../../../scripts/install-files"));
}

TEST(Package, ManifestsAreReadStrictly) {
  struct Row {
    std::string text;
    bool read;
    std::size_t dependencies;
  };
  // Unknown members are passed over and null dependencies read as none, but a missing name, a
  // version or dependency that is no string, a repeated member or a bare array is refused.
  const std::vector<Row> rows = {
      {R"({"name":"n","version":"1","extra":true})", true, 0},
      {R"({"name":"n","version":"1","optionalDependencies":{"a":"1","b":"2"}})", true, 2},
      {R"({"name":"n","version":"1","optionalDependencies":null})", true, 0},
      {R"({"version":"1"})", false, 0},
      {R"({"name":"n","version":1})", false, 0},
      {R"({"name":"n","version":"1","optionalDependencies":{"a":1}})", false, 0},
      {R"({"name":"n","name":"m","version":"1"})", false, 0},
      {R"([])", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto value = json::parse(row.text);
    // A text the JSON reader refuses counts as unread too, so a false row does not tell which of
    // the two steps turned it down.
    auto manifest = value ? Manifest::from_json(*value) : std::unexpected(value.error());
    EXPECT_EQ(manifest.has_value(), row.read);
    if (manifest) {
      EXPECT_EQ(manifest->optional_dependencies.size(), row.dependencies);
    }
  }
}

} // namespace
} // namespace corvane::files
