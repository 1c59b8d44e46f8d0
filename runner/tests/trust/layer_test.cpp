#include "trust/layer.hpp"
