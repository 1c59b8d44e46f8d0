/*
 * Resolves the branch, base, commit ids and push URL of a request into a Heads, and renders the
 * text that describes it: a log and a diffstat. The request step reads names and refs through
 * libgit2 and the store, and refuses at the first one it cannot use. The summary step then works
 * from the ids kept in Heads and does not look the refs up again, so it describes those commits
 * even if a branch moves in between. Raw libgit2 objects that outlive a single check go into a
 * Held owner right after the call that made them, so early returns free them.
 */
#include <git2.h>

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "code/admission.hpp"
#include "code/git.hpp"
#include "code/repository.hpp"
#include "code/store.hpp"
#include "text/text.hpp"

namespace corvane::code::repository {

namespace {

// Names the equivalent git commands in failures, although libgit2 does the work in this process.
constexpr std::string_view summary_label = "git log && git diff --stat";
// Caps the log lines only: for a branch 250 commits ahead, 200 are listed while the statistics
// still cover the whole change.
constexpr std::size_t logged = 200;
constexpr int stat_width = 80;

using Config = Held<git_config, git_config_free>;
using Reference = Held<git_reference, git_reference_free>;
using Commit = Held<git_commit, git_commit_free>;
using Walk = Held<git_revwalk, git_revwalk_free>;
using TreeObject = Held<git_tree, git_tree_free>;
using Diff = Held<git_diff, git_diff_free>;
using Stats = Held<git_diff_stats, git_diff_stats_free>;

// The remote's URL and push URL as the repository's settings hold them. libgit2's own remote
// lookup leaks a regular expression's match data for every setting its rewrite rules pass over,
// on each call: the two settings are read directly instead.
struct Urls {
  std::optional<std::string> url;
  std::optional<std::string> push;
};

// A key that is missing and a key written without a value both come back as none. The value is
// copied out because the entry that owns it is freed before the return.
std::optional<std::string> setting(git_config* config, const std::string& name) {
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, config, name.c_str()) != 0 || !entry)
    return std::nullopt;
  std::optional<std::string> out;
  if (entry->value)
    out = std::string(entry->value);
  git_config_entry_free(entry);
  return out;
}

// None when the repository names no such remote.
std::optional<Urls> remote_named(git_repository* repository, std::string_view name) {
  git_config* raw = nullptr;
  // Both settings are read from one snapshot, so a config file rewritten between the two reads
  // cannot pair an old URL with a new push URL.
  if (git_repository_config_snapshot(&raw, repository) != 0)
    return std::nullopt;
  const Config config(raw);
  Urls out{setting(config.get(), fmt::format("remote.{}.url", name)),
           setting(config.get(), fmt::format("remote.{}.pushurl", name))};
  // A remote that has only a push URL still counts as existing; push_url_of can work with either
  // setting.
  if (!out.url && !out.push)
    return std::nullopt;
  return out;
}

// The remote's default branch, from its remote-tracking HEAD.
std::optional<std::string> default_branch(git_repository* repository, std::string_view remote) {
  git_reference* raw = nullptr;
  const std::string name = fmt::format("refs/remotes/{}/HEAD", remote);
  if (git_reference_lookup(&raw, repository, name.c_str()) != 0)
    return std::nullopt;
  const Reference ref(raw);
  // A HEAD that holds a commit id directly names no branch, so only a symbolic one is of use here.
  if (git_reference_type(ref.get()) != GIT_REFERENCE_SYMBOLIC)
    return std::nullopt;
  const char* target = git_reference_symbolic_target(ref.get());
  const std::string prefix = fmt::format("refs/remotes/{}/", remote);
  if (!target || !std::string_view(target).starts_with(prefix))
    return std::nullopt;
  // Cuts off just the remote's prefix, so slashes in the branch name stay: for origin,
  // "refs/remotes/origin/release/2" gives "release/2".
  return std::string(target + prefix.size());
}

// How deep `differing` follows subtrees before it leaves the trees to a whole diff.
constexpr std::size_t differing_depth = 1024;

// The paths of the leaves (files, links, submodules) that differ between two trees, either of
// which may be none, reading only the subtrees whose ids differ; none when they nest too deep
// to follow. Leaves alone are named: libgit2 matches a listed folder against its later
// siblings less surely than a listed file.
bool differing(git_repository* repository, const git_tree* from, const git_tree* to,
               const std::string& prefix, std::size_t depth,
               std::optional<std::vector<std::string>>& out) {
  // Nesting that goes too deep is no failure: the list is dropped and true returned, and summary
  // then diffs without a path list. False is kept for a tree that libgit2 could not load.
  if (depth > differing_depth) {
    out.reset();
    return true;
  }
  // Pairs the entries of both sides by name, with null for a side that lacks the name. The keys
  // point into the tree entries, so both trees must stay alive while the map is used.
  std::map<std::string_view, std::pair<const git_tree_entry*, const git_tree_entry*>> names;
  for (const auto& [tree, side] : {std::pair{from, 0}, std::pair{to, 1}}) {
    if (!tree)
      continue;
    const std::size_t count = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
      auto& pair = names[git_tree_entry_name(entry)];
      (side == 0 ? pair.first : pair.second) = entry;
    }
  }
  // Loads the entry's tree when it is a folder. A missing entry or a leaf succeeds with `held`
  // left empty, which is how the code below tells leaves from folders.
  const auto subtree = [repository](const git_tree_entry* entry, TreeObject& held) {
    if (!entry || git_tree_entry_filemode(entry) != GIT_FILEMODE_TREE)
      return true;
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repository, git_tree_entry_id(entry)) != 0)
      return false;
    held.reset(raw);
    return true;
  };
  for (const auto& [name, pair] : names) {
    const auto [old_entry, new_entry] = pair;
    // The mode is compared as well as the id, because making a file executable changes its mode
    // and leaves its id as it was.
    if (old_entry && new_entry &&
        git_oid_equal(git_tree_entry_id(old_entry), git_tree_entry_id(new_entry)) &&
        git_tree_entry_filemode(old_entry) == git_tree_entry_filemode(new_entry))
      continue;
    std::string path = prefix;
    path += name;
    TreeObject old_tree;
    TreeObject new_tree;
    if (!subtree(old_entry, old_tree) || !subtree(new_entry, new_tree))
      return false;
    // A side that exists but loaded no tree is a leaf. When file "a" becomes a folder holding "b",
    // this names "a" and the descent below adds "a/b".
    if ((old_entry && !old_tree) || (new_entry && !new_tree))
      out->push_back(path);
    // A side without a folder is passed on as null, so an added or removed folder has all its
    // leaves listed.
    if ((old_tree || new_tree) &&
        !differing(repository, old_tree.get(), new_tree.get(), path + "/", depth + 1, out))
      return false;
    // The descent may have dropped the list; going on would write to an optional that holds
    // nothing.
    if (!out)
      return true;
  }
  return true;
}

// The abbreviated id as libgit2 chooses it for this repository, or an empty text when it cannot
// give one.
std::string short_id(const git_object* object) {
  git_buf buffer = GIT_BUF_INIT;
  std::string out;
  if (git_object_short_id(&buffer, object) == 0)
    out.assign(buffer.ptr, buffer.size);
  git_buf_dispose(&buffer);
  return out;
}

} // namespace

// None for a detached HEAD, for a branch without a first commit, for a HEAD outside refs/heads,
// and for a name that is not UTF-8.
std::optional<std::string> branch_of(git_repository* repository) {
  if (git_repository_head_detached(repository) == 1)
    return std::nullopt;
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repository) != 0)
    return std::nullopt;
  const Reference head(raw);
  if (!git_reference_is_branch(head.get()))
    return std::nullopt;
  const char* shorthand = git_reference_shorthand(head.get());
  if (!shorthand || !text::is_utf8(shorthand))
    return std::nullopt;
  return std::string(shorthand);
}

// Keeps two outcomes apart: an error means the ref could not be read, while an empty optional
// means that it is absent or leads to no commit in this repository.
std::expected<std::optional<std::string>, CodeError>
commit_at(git_repository* repository, const unix::Folder& git, std::string_view ref) {
  auto id = store::reference(git, ref);
  if (!id)
    return std::unexpected(std::move(id.error()));
  if (!*id)
    return std::optional<std::string>();
  git_oid oid;
  // The parser reads only the first GIT_OID_HEXSZ characters, so the length test is what rejects a
  // longer text that begins like an id.
  if (git_oid_fromstr(&oid, (*id)->c_str()) != 0 || (*id)->size() != GIT_OID_HEXSZ)
    return std::optional<std::string>();
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repository, &oid) != 0)
    return std::optional<std::string>();
  // The lookup only proves that the id names a commit; the caller gets the id's text.
  git_commit_free(raw);
  return std::move(*id);
}

std::expected<std::string, CodeError> push_url_of(git_repository* repository,
                                                  std::string_view remote, const git::Git& git) {
  auto found = remote_named(repository, remote);
  if (!found)
    return std::unexpected(CodeError::no_remote(std::string(remote)));
  const auto usable = [](const std::optional<std::string>& url) {
    return url && text::is_utf8(*url);
  };
  // The push URL wins over the plain one, as in git. One that is not UTF-8 is passed over, and the
  // plain URL gets its turn.
  const std::optional<std::string> url = usable(found->push) ? found->push : found->url;
  if (!usable(url))
    return std::unexpected(CodeError::no_remote(std::string(remote)));
  auto admitted = git.push_url(*url);
  if (!admitted) {
    // A URL with credentials is refused by the remote's name alone. The scheme refusal does quote
    // the URL, in the form that has credentials removed.
    if (admitted.error().credentials)
      return std::unexpected(CodeError::remote_credentials(std::string(remote)));
    return std::unexpected(CodeError::remote_scheme(std::string(remote), admitted.error().shown));
  }
  return std::move(*admitted);
}

// The checks build on one another: the names are settled first, then the refs formed from them are
// resolved, and the push URL comes last. No network is used, so the base is as recent as the last
// fetch.
std::expected<Heads, CodeError> request_heads(const Admitted& admitted, std::string_view remote,
                                              const std::optional<std::string>& base,
                                              const git::Git& git) {
  if (admitted.borrowed)
    return std::unexpected(CodeError::borrowed(*admitted.borrowed));
  auto repo = opened(admitted.work_tree);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  if (!remote_named(repo->get(), remote))
    return std::unexpected(CodeError::no_remote(std::string(remote)));
  Heads out;
  auto branch = branch_of(repo->get());
  if (!branch)
    return std::unexpected(CodeError::no_branch());
  // Checked before the name becomes part of a ref path further down; the base gets the same check
  // whether it was given or found.
  if (!is_plain_name(*branch))
    return std::unexpected(CodeError::not_git_name(*branch));
  out.branch = std::move(*branch);
  if (base) {
    out.base = *base;
  } else {
    auto found = default_branch(repo->get(), remote);
    if (!found)
      return std::unexpected(CodeError::no_default_branch(std::string(remote)));
    out.base = std::move(*found);
  }
  if (!is_plain_name(out.base))
    return std::unexpected(CodeError::not_git_name(out.base));
  if (out.branch == out.base)
    return std::unexpected(CodeError::branch_is_base(out.branch));
  // The base is taken from the remote-tracking ref and not from a local branch of the same name,
  // which may be behind or ahead of it.
  auto base_head = commit_at(repo->get(), admitted.git_folder,
                             fmt::format("refs/remotes/{}/{}", remote, out.base));
  if (!base_head)
    return std::unexpected(std::move(base_head.error()));
  if (!*base_head)
    return std::unexpected(CodeError::no_base(std::string(remote), out.base));
  out.base_head = std::move(**base_head);
  auto branch_head =
      commit_at(repo->get(), admitted.git_folder, fmt::format("refs/heads/{}", out.branch));
  if (!branch_head)
    return std::unexpected(std::move(branch_head.error()));
  if (!*branch_head)
    return std::unexpected(CodeError::failed(
        "git rev-parse", fmt::format("the branch {} names no commit", out.branch)));
  out.branch_head = std::move(**branch_head);
  auto url = push_url_of(repo->get(), remote, git);
  if (!url)
    return std::unexpected(std::move(url.error()));
  out.push_url = std::move(*url);
  return out;
}

std::expected<std::string, CodeError> summary(const Path& folder, std::string_view remote,
                                              const Heads& heads) {
  auto repo = opened(folder);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  // Call this directly after the failing libgit2 call, before another call can replace the
  // library's last message.
  const auto library = [] {
    return std::unexpected(failed(std::string(summary_label))(last_message()));
  };
  git_oid branch_id;
  git_oid base_id;
  git_commit* raw_branch = nullptr;
  git_commit* raw_base = nullptr;
  if (git_oid_fromstr(&branch_id, heads.branch_head.c_str()) != 0 ||
      git_oid_fromstr(&base_id, heads.base_head.c_str()) != 0 ||
      git_commit_lookup(&raw_branch, repo->get(), &branch_id) != 0)
    return library();
  const Commit branch(raw_branch);
  if (git_commit_lookup(&raw_base, repo->get(), &base_id) != 0)
    return library();
  const Commit base(raw_base);
  git_revwalk* raw_walk = nullptr;
  if (git_revwalk_new(&raw_walk, repo->get()) != 0)
    return library();
  const Walk walk(raw_walk);
  // Pushing the branch and hiding the base walks what `base..branch` names. If the branch adds C
  // and then D on top of the base, D is listed first and C second.
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME) != 0 ||
      git_revwalk_push(walk.get(), &branch_id) != 0 || git_revwalk_hide(walk.get(), &base_id) != 0)
    return library();
  std::vector<std::string> lines;
  git_oid next;
  // The size is tested before the step, so the walk stops at the cap without fetching one more
  // commit. GIT_ITEROVER is the normal end; other non-zero results are failures.
  for (int step;
       lines.size() < logged && (step = git_revwalk_next(&next, walk.get())) != GIT_ITEROVER;) {
    if (step != 0)
      return library();
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo->get(), &next) != 0)
      return library();
    const Commit each(raw);
    const char* subject = git_commit_summary(each.get());
    lines.push_back(fmt::format("{} {}", short_id(reinterpret_cast<const git_object*>(each.get())),
                                subject ? subject : ""));
  }
  git_oid merge_base;
  git_commit* raw_merge = nullptr;
  git_tree* raw_from = nullptr;
  git_tree* raw_to = nullptr;
  // The diff starts at the merge base, as `git diff base...branch` does, so work done on the base
  // since the fork does not show up as undone by the branch. Histories without a common commit
  // fail here.
  if (git_merge_base(&merge_base, repo->get(), &base_id, &branch_id) != 0 ||
      git_commit_lookup(&raw_merge, repo->get(), &merge_base) != 0)
    return library();
  const Commit merged(raw_merge);
  if (git_commit_tree(&raw_from, merged.get()) != 0)
    return library();
  const TreeObject from(raw_from);
  if (git_commit_tree(&raw_to, branch.get()) != 0)
    return library();
  const TreeObject to(raw_to);
  // libgit2 reads both trees whole; limited to the leaves that differ, it reads only the
  // subtrees that lead to them and finds the same changes.
  std::optional<std::vector<std::string>> paths(std::in_place);
  if (!differing(repo->get(), from.get(), to.get(), "", 0, paths))
    return library();
  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  std::vector<char*> listed;
  if (paths) {
    // These pointers lead into the strings of `paths`, which must stay unchanged until the diff
    // has been made.
    for (auto& path : *paths)
      listed.push_back(path.data());
    // Takes the paths literally; otherwise a file named "a[1].txt" would be read as a pattern and
    // match "a1.txt".
    options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    options.pathspec = git_strarray{listed.data(), listed.size()};
  }
  // An empty list stands for every path: trees alike are diffed as nothing against nothing.
  const bool alike = paths && paths->empty();
  git_diff* raw_diff = nullptr;
  if (git_diff_tree_to_tree(&raw_diff, repo->get(), alike ? nullptr : from.get(),
                            alike ? nullptr : to.get(), &options) != 0)
    return library();
  const Diff diff(raw_diff);
  git_diff_stats* raw_stats = nullptr;
  if (git_diff_get_stats(&raw_stats, diff.get()) != 0)
    return library();
  const Stats stats(raw_stats);
  git_buf rendered = GIT_BUF_INIT;
  if (git_diff_stats_to_buf(&rendered, stats.get(), GIT_DIFF_STATS_FULL, stat_width) != 0)
    return library();
  std::string statistics(rendered.ptr, rendered.size);
  git_buf_dispose(&rendered);
  // Trailing line breaks go, so that the format below alone decides how the text ends.
  while (!statistics.empty() && text::is_white_space(static_cast<unsigned char>(statistics.back())))
    statistics.pop_back();
  std::string log;
  for (const auto& line : lines) {
    if (!log.empty())
      log += '\n';
    log += line;
  }
  // The first line reads like "feature into main on origin"; the log and the statistics follow,
  // each after a blank line.
  return fmt::format("{} into {} on {}\n\n{}\n\n{}\n", heads.branch, heads.base, remote, log,
                     statistics);
}

} // namespace corvane::code::repository
