// The local-file store behind its root checks, on temporary trees.
#include "storage/local/secure.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace ovra::storage {
namespace {

namespace fs = std::filesystem;

// Exercises the local store's root checks on a real directory tree that is built fresh for each
// test and deleted afterwards. A test usually names its allowed roots with roots(), builds a store
// over data/vol with store(), plants files or links directly on disk, and then goes through the
// store. Checks look both at what the store returns and at what is left under base_, since a
// refused call must also leave the disk unchanged. Paths given to the helpers are relative to
// base_, while object paths given to a store are relative to that store's own directory.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string,
    // and afterwards it holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "ovra-storage-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolving the base takes links in the temporary directory's own path out of play, so a link
    // met by a check is one that a test made.
    base_ = fs::canonical(pattern);
    // "data" and "database" share their first letters on purpose: a plain text prefix comparison
    // would let the second pass under the first.
    for (auto d : {"data/vol", "database", "srv", "mnt/real/vol", "outside"}) fs::create_directories(base_ / d);
    write(base_ / "outside/secret.txt", "secret");
    // From here srv/link/vol and mnt/real/vol are two names for the same directory.
    fs::create_directory_symlink(base_ / "mnt/real", base_ / "srv/link");
  }
  // remove_all deletes symbolic links themselves and does not descend into their targets.
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string at(const char* relative) const { return (base_ / relative).native(); }
  LocalPathPrefixVerification roots(std::initializer_list<const char*> relative) const {
    std::vector<std::string> out;
    for (auto r : relative) out.push_back(at(r));
    return LocalPathPrefixVerification::Verify(out);
  }
  // Uses EXPECT because ASSERT needs a function returning void; on failure it returns null, and
  // callers must assert on the pointer before using it.
  std::shared_ptr<ObjectStore> store(const char* relative, const LocalPathPrefixVerification& v) const {
    auto s = LocalConfig{at(relative)}.build_local_storage(v);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : nullptr;
  }
  // Errors go into the same set as locations, marked by an "error: " prefix, so one comparison
  // covers both. The set also makes the order of the listing irrelevant.
  static std::set<std::string> listed(ObjectStore& store, const std::optional<Path>& prefix = std::nullopt) {
    std::set<std::string> out;
    auto stream = store.list(prefix);
    while (auto item = stream->next()) out.insert(*item ? (*item)->location.as_string() : "error: " + item->error().to_string());
    return out;
  }

  fs::path base_;
};

TEST_F(Tree, RootsMatchByWholeComponentsAfterResolvingLinks) {
  auto v = roots({"data", "srv/link"});
  struct Case {
    const char* path;
    bool accepted;
  };
  // The last row begins with the text of an allowed root but resolves to "outside", so it must be
  // refused. "srv" only contains a root and is not under one.
  const Case cases[] = {
      {"data", true},
      {"data/vol", true},
      {"data/vol/new/deeper/file.txt", true},  // judged by the nearest existing ancestor
      {"database", false},
      {"mnt/real/vol", true},  // under the link root's target
      {"srv/link/vol", true},
      {"srv", false},
      {"outside/secret.txt", false},
      {"data/../outside", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(validate_path_within_root(at(c.path), v)), c.accepted) << c.path;

  auto refused = validate_path_within_root(at("database"), v);
  // The message quotes the roots as configured, in the order given: srv/link appears, not its
  // target mnt/real.
  EXPECT_EQ(refused.error().to_string(),
            std::format("Generic path_not_allowed error: path is not allowed: \"{}\". Must be under one of [\"{}\", \"{}\"]",
                        at("database"), at("data"), at("srv/link")));
}

TEST_F(Tree, SettingValuesAndTheRootsTheyMake) {
  // Unset or empty: nothing is allowed, shown as [].
  for (auto value : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    auto v = LocalPathPrefixVerification::from_setting(value);
    auto built = LocalConfig{at("data")}.build_local_storage(v);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().to_string().ends_with("Must be under one of []")) << built.error().to_string();
  }
  // "/data:" keeps the empty root: paths under /data pass, every other one meets the empty root.
  auto trailing = LocalPathPrefixVerification::from_setting(at("data") + ":");
  // Splitting at the colon yields the data path and an empty string, and the empty one counts as a
  // root.
  EXPECT_EQ(trailing.roots.size(), 2u);
  EXPECT_TRUE(validate_path_within_root(at("data/vol"), trailing));
  auto other = validate_path_within_root(at("database"), trailing);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "Operation not supported: No such file or directory (os error 2)");
  // A leading space makes a different, relative root.
  auto spaced = LocalPathPrefixVerification::from_setting(" " + at("data"));
  EXPECT_EQ(spaced.roots.front(), " " + at("data"));
  EXPECT_FALSE(validate_path_within_root(at("data/vol"), spaced));
  // Brackets and quotes in a root are shown escaped inside the list.
  auto odd = LocalPathPrefixVerification::Verify({"/no[such]\"dir"});
  // As plain text the expected value is Verify(["/no[such]\"dir"]): the quote gains a backslash,
  // and the brackets stay as they are.
  EXPECT_EQ(odd.debug(), "Verify([\"/no[such]\\\"dir\"])");
  fs::create_directories(base_ / "br[a]ck");
  auto listed_root = validate_path_within_root(at("database"), roots({"br[a]ck"}));
  EXPECT_TRUE(listed_root.error().to_string().ends_with(std::format("[\"{}\"]", at("br[a]ck")))) << listed_root.error().to_string();
}

TEST_F(Tree, WritesReadsAndCleanUpInsideTheRoots) {
  auto s = store("data/vol", roots({"data"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->display(), std::format("SecureLocalFileSystem(LocalFileSystem(file://{}/), verification: Verify([\"{}\"]))",
                                      at("data/vol"), at("data")));
  ASSERT_TRUE(s->put(*Path::parse("new/dirs/f.txt"), "hello"));  // missing directories made
  EXPECT_EQ(*s->get(*Path::parse("new/dirs/f.txt")), "hello");
  ASSERT_TRUE(s->put(*Path::parse("new/dirs/f.txt"), "again"));
  EXPECT_EQ(*s->get(*Path::parse("new/dirs/f.txt")), "again");
  // Only the file is reported; the directories new and new/dirs that the first put made are not
  // entries.
  EXPECT_EQ(listed(*s), (std::set<std::string>{"new/dirs/f.txt"}));
  ASSERT_TRUE(s->remove(*Path::parse("new/dirs/f.txt")));
  EXPECT_FALSE(fs::exists(base_ / "data/vol/new"));  // emptied parents removed ...
  EXPECT_TRUE(fs::exists(base_ / "data/vol"));       // ... up to the store's root
  // The error kind tells a missing object from a path refused by the root check.
  EXPECT_EQ(s->get(*Path::parse("new/dirs/f.txt")).error().kind(), ObjectStoreError::Kind::NotFound);
}

TEST_F(Tree, LinksOutOfTheRootsAreRefusedForEveryOperation) {
  auto s = store("data/vol", roots({"data"}));
  ASSERT_TRUE(s);
  // Both links lie inside the allowed root and only their targets are outside. One is the final
  // component of a path, the other a directory in the middle of it.
  fs::create_symlink(base_ / "outside/secret.txt", base_ / "data/vol/out.txt");
  fs::create_directory_symlink(base_ / "outside", base_ / "data/vol/outdir");
  auto out = *Path::parse("out.txt");
  EXPECT_FALSE(s->get(out));
  EXPECT_FALSE(s->put(out, "overwrite"));
  EXPECT_FALSE(s->remove(out));
  EXPECT_FALSE(s->put(*Path::parse("outdir/new.txt"), "escape"));
  EXPECT_FALSE(s->get(*Path::parse("outdir/secret.txt")));
  // Listing from a prefix that leads outside reports an error, whereas a listing of the whole
  // store skips such entries silently.
  EXPECT_EQ(listed(*s, *Path::parse("outdir")).size(), 1u);  // one error
  EXPECT_TRUE(listed(*s, *Path::parse("outdir")).begin()->starts_with("error: Generic path_not_allowed error"));
  // Reads the target without the store, to show that the refused put did not alter it.
  std::ifstream in(base_ / "outside/secret.txt");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "secret");
  EXPECT_FALSE(fs::exists(base_ / "outside/new.txt"));
  EXPECT_TRUE(fs::is_symlink(base_ / "data/vol/out.txt"));
}

TEST_F(Tree, TheWholeRootListingLeavesOutWhatLeadsOutside) {
  auto s = store("data/vol", roots({"data"}));
  ASSERT_TRUE(s);
  write(base_ / "data/vol/a.txt", "a");
  write(base_ / "data/inside.txt", "i");
  fs::create_symlink(base_ / "outside/secret.txt", base_ / "data/vol/out.txt");
  fs::create_directory_symlink(base_ / "outside", base_ / "data/vol/outdir");
  // The target is outside the store's directory data/vol but still under the root data, so this
  // link is listed, under its own name.
  fs::create_symlink(base_ / "data/inside.txt", base_ / "data/vol/in.txt");
  EXPECT_EQ(listed(*s), (std::set<std::string>{"a.txt", "in.txt"}));
}

TEST_F(Tree, ADanglingLinkIsJudgedByItsDirectoryAndReplacedNotFollowed) {
  auto s = store("data/vol", roots({"data"}));
  ASSERT_TRUE(s);
  // The target does not exist, so a write that followed the link would create planted.txt in
  // "outside".
  fs::create_symlink(base_ / "outside/planted.txt", base_ / "data/vol/dangling.txt");
  ASSERT_TRUE(s->put(*Path::parse("dangling.txt"), "inside"));
  EXPECT_FALSE(fs::exists(base_ / "outside/planted.txt"));
  EXPECT_FALSE(fs::is_symlink(base_ / "data/vol/dangling.txt"));
  EXPECT_EQ(*s->get(*Path::parse("dangling.txt")), "inside");
}

TEST_F(Tree, ALinkSwappedInAfterTheCheckIsRefusedAfterOpen) {
  auto built = LocalFileSystem::new_with_prefix(at("data/vol"));
  ASSERT_TRUE(built);
  // Assembled by hand because the test needs set_after_check_hook, which it calls on the concrete
  // type and not through the ObjectStore pointer that store() returns.
  SecureLocalFileSystem s(roots({"data"}), *built);
  write(base_ / "data/vol/f.txt", "mine");
  fs::create_directories(base_ / "data/vol/sub");

  struct Case {
    const char* name;
    std::function<void()> swap;
    // The result carries no value, so that a read and a write fit the same table; the read drops
    // its content.
    std::function<std::expected<void, ObjectStoreError>()> op;
  };
  const Case cases[] = {
      {"read through a file swapped for a link",
       [&] { fs::remove(base_ / "data/vol/f.txt"); fs::create_symlink(base_ / "outside/secret.txt", base_ / "data/vol/f.txt"); },
       [&]() -> std::expected<void, ObjectStoreError> {
         auto got = s.get(*Path::parse("f.txt"));
         if (!got) return std::unexpected(got.error());
         return {};
       }},
      {"write through a directory swapped for a link",
       [&] { fs::remove_all(base_ / "data/vol/sub"); fs::create_directory_symlink(base_ / "outside", base_ / "data/vol/sub"); },
       [&] { return s.put(*Path::parse("sub/planted.txt"), "x"); }},
  };
  for (const auto& c : cases) {
    // The swap is handed to the store instead of being run here, so the path is still harmless
    // when the operation begins.
    s.set_after_check_hook(c.swap);
    auto result = c.op();
    EXPECT_FALSE(result) << c.name;
  }
  EXPECT_FALSE(fs::exists(base_ / "outside/planted.txt"));
  // Without this, the directory swap of the last case would run again during the next read.
  s.set_after_check_hook({});
  auto read = s.get(*Path::parse("f.txt"));
  ASSERT_FALSE(read);
  // f.txt is still a link to outside/secret.txt, so this rules out both the file's content and its
  // name in the error text.
  EXPECT_EQ(read.error().to_string().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ovra::storage
