#include "code/worktree.hpp"

#include <git2.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "clock/clock.hpp"
#include "code/admission.hpp"
#include "code/repository.hpp"
#include "code/tree.hpp"
#include "text/text.hpp"

namespace corvane::code::worktree {

namespace {

// Trees read at once: each read is mostly the status walk of one work tree.
constexpr std::size_t readers = 8;

// A path or name fit to send: UTF-8, short enough, no control character.
bool sendable(std::string_view text) {
  return text::is_utf8(text) && text::utf16_length(text) <= text_limit &&
         !text::holds_unspeakable(text);
}

bool absolute_text(std::string_view path) {
  if (!path.empty() && path.front() == '/')
    return true;
  return path.size() >= 3 &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
         path[1] == ':' && path[2] == '\\';
}

std::optional<git_oid> commit_of(git_repository* repository, const char* name) {
  git_object* peeled = nullptr;
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repository, name) != 0)
    return std::nullopt;
  std::optional<git_oid> out;
  if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) == 0) {
    out = *git_object_id(peeled);
    git_object_free(peeled);
  }
  git_reference_free(ref);
  return out;
}

std::optional<git_oid> trunk_oid(git_repository* repository) {
  git_reference* origin = nullptr;
  if (git_reference_lookup(&origin, repository, "refs/remotes/origin/HEAD") == 0) {
    std::optional<std::string> target;
    if (git_reference_type(origin) == GIT_REFERENCE_SYMBOLIC &&
        git_reference_symbolic_target(origin))
      target = git_reference_symbolic_target(origin);
    git_reference_free(origin);
    if (target)
      if (auto found = commit_of(repository, target->c_str()))
        return found;
  }
  for (const char* name : {"refs/remotes/origin/main", "refs/remotes/origin/master",
                           "refs/heads/main", "refs/heads/master"})
    if (auto found = commit_of(repository, name))
      return found;
  return std::nullopt;
}

std::string hex_of(const git_oid& oid) {
  char buffer[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(buffer, sizeof buffer, &oid);
  return buffer;
}

// One tree to read, with what the listing found of its repository.
struct Job {
  tree::Tree tree;
  Path main; // the main work tree's path
  std::optional<git_oid> trunk;
};

// The record of one tree; none when it cannot be opened.
std::optional<Worktree> read(const Job& job) {
  auto repo = repository::opened(job.tree.path);
  if (!repo)
    return std::nullopt;
  Worktree out;
  out.path = job.tree.path.string();
  out.name = job.tree.name;
  if (job.tree.branch)
    out.branch = cut(*job.tree.branch, text_limit);
  out.main = job.tree.main;

  git_object* head = nullptr;
  if (git_revparse_single(&head, repo->get(), "HEAD^{commit}") == 0) {
    const git_commit* commit = reinterpret_cast<const git_commit*>(head);
    const git_oid id = *git_commit_id(commit);
    out.head = hex_of(id).substr(0, 10);
    if (const char* summary = git_commit_summary(const_cast<git_commit*>(commit)))
      out.subject = cut(summary, subject_limit);
    out.committed_at = clock::at_unix_seconds(git_commit_time(commit));
    if (job.trunk) {
      std::size_t ahead = 0;
      std::size_t behind = 0;
      if (git_graph_ahead_behind(&ahead, &behind, repo->get(), &id, &*job.trunk) == 0) {
        out.ahead = ahead;
        out.behind = behind;
      }
    }
    git_object_free(head);
  }

  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* list = nullptr;
  if (git_status_list_new(&list, repo->get(), &options) == 0) {
    const std::size_t count = git_status_list_entrycount(list);
    out.dirty = count;
    for (std::size_t i = 0; i < count && out.dirty_files.size() < dirty_listed; ++i) {
      const git_status_entry* entry = git_status_byindex(list, i);
      const git_diff_delta* delta =
          entry->index_to_workdir ? entry->index_to_workdir : entry->head_to_index;
      const char* path =
          delta ? (delta->new_file.path ? delta->new_file.path : delta->old_file.path) : nullptr;
      if (path && dirty_of(path))
        out.dirty_files.emplace_back(path);
    }
    git_status_list_free(list);
  }

  out.agent = job.tree.made || under(job.tree.path, job.main, ".corvane", "worktrees") ||
              under(job.tree.path, job.main, ".claude", "worktrees") ||
              (job.tree.name.size() >= 6 && job.tree.name.starts_with("agent/"));
  return out;
}

} // namespace

std::optional<std::string> cut(std::string_view text, std::size_t most) {
  std::string out;
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = text::decode_at(text, at);
    at += scalar.length;
    if (text::is_unspeakable(scalar.point))
      continue;
    const std::size_t width = scalar.point >= 0x10000 ? 2 : 1;
    if (units + width > most)
      break;
    units += width;
    (void)text::append_utf8(out, scalar.point);
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

bool under(const Path& path, const Path& repository, std::string_view first,
           std::string_view second) {
  return within(path, repository / first / second);
}

bool dirty_of(std::string_view path) {
  return !path.empty() && sendable(path);
}

std::optional<std::string> trunk_of(git_repository* repository) {
  auto oid = trunk_oid(repository);
  if (!oid)
    return std::nullopt;
  return hex_of(*oid);
}

std::vector<Worktree> worktrees(const trust::grants::Grants& grants) {
  std::vector<Job> jobs;
  std::optional<std::pair<Path, std::optional<git_oid>>> current;
  for (auto& tree : tree::trees(grants)) {
    if (tree.main) {
      auto repo = repository::opened(tree.path);
      current.emplace(tree.path, repo ? trunk_oid(repo->get()) : std::nullopt);
    }
    if (!current)
      continue;
    const std::string& path = tree.path.native();
    if (!sendable(path) || !absolute_text(path) || tree.name.empty() || !sendable(tree.name))
      continue;
    jobs.push_back(Job{std::move(tree), current->first, current->second});
  }
  // The trees are read side by side, each record in its own slot, so the order stays the list's.
  std::vector<std::optional<Worktree>> slots(jobs.size());
  std::atomic<std::size_t> next{0};
  auto reader = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++)
      slots[i] = read(jobs[i]);
  };
  std::vector<std::thread> threads;
  const std::size_t count = std::min(readers, jobs.size());
  for (std::size_t i = 1; i < count; ++i) {
    // A reader that cannot be started leaves its share to the others.
    try {
      threads.emplace_back(reader);
    } catch (const std::system_error&) {
      break;
    }
  }
  reader();
  for (auto& thread : threads)
    thread.join();
  std::vector<Worktree> out;
  for (auto& slot : slots)
    if (slot)
      out.push_back(std::move(*slot));
  return out;
}

} // namespace corvane::code::worktree
