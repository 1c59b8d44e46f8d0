#pragma once

// Box policies: see sandbox/policy/policy.hpp.

#include "sandbox/policy/policy.hpp"
