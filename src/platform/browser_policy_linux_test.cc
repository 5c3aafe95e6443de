#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/testing.h"
#include "platform/browser_policy.h"

namespace vorel {
namespace {

// The system's store with every place moved under a scratch folder: the real reads, writes and
// folder handling, on files a test may touch.
PolicyStore storeUnder(const TempDir& root) {
  PolicyStore store = systemPolicyStore();
  for (BrowserPolicy& p : store.policies) p.where = root.path() + p.where;
  return store;
}

std::string textOf(const std::string& path) {
  Result<std::string> text = readFile(path);
  return text ? *text : "unreadable: " + text.error().text();
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(BrowserPolicyLinux, FilesEveryBrowserReadsAndNothingLeftBehind) {
  TempDir root;
  const std::string chromium = root.path() + "/etc/chromium/policies/managed";
  const std::string firefox = root.path() + "/etc/firefox/policies/policies.json";
  ASSERT_FALSE(makeDirs(chromium));
  ASSERT_FALSE(writeFile(chromium + "/admin.json", "{\"HomepageLocation\": \"https://intranet.example/\"}\n", 0644));
  PolicyStore store = storeUnder(root);
  const std::string record = root.file("record.json");

  BrowserPolicyReport applied = applyBrowserPoliciesWith(store, record);
  EXPECT_EQ(applied.set,
            (std::vector<std::string>{"Chromium", "Google Chrome", "Microsoft Edge", "Brave", "Firefox"}));
  EXPECT_TRUE(applied.notSet.empty());
  EXPECT_EQ(textOf(chromium + "/vorel.json"), "{\n  \"DnsOverHttpsMode\": \"off\"\n}\n");
  EXPECT_EQ(modeOf(chromium + "/vorel.json"), 0644u) << "browsers read it as their users";
  EXPECT_EQ(modeOf(root.path() + "/etc/opt/chrome/policies/managed"), 0755u);
  EXPECT_NE(textOf(firefox).find("\"DNSOverHTTPS\""), std::string::npos);

  BrowserPolicyReport removed = removeBrowserPoliciesWith(store, record);
  EXPECT_EQ(removed.set.size(), 5u);
  EXPECT_FALSE(fileExists(chromium + "/vorel.json"));
  EXPECT_EQ(textOf(chromium + "/admin.json"), "{\"HomepageLocation\": \"https://intranet.example/\"}\n");
  // The folders this made are gone again; the ones that were there stay.
  EXPECT_TRUE(std::filesystem::is_directory(chromium));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/opt"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/firefox"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/brave"));
  EXPECT_FALSE(fileExists(record));
}

}  // namespace
}  // namespace vorel
