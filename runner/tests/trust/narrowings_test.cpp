#include "trust/grants.hpp"
