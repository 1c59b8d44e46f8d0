#pragma once

// Path reasoning of the guard: spellings of a path text across case, separators, home forms,
// braces, patterns, links, mounts and Windows drive forms, working folders of a script, and
// guarded path sets.

#include "guard/paths/candidates.hpp"
#include "guard/paths/folders.hpp"
#include "guard/paths/links.hpp"
#include "guard/paths/sets.hpp"
#include "guard/paths/spot.hpp"
