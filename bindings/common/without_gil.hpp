#pragma once
// The plain-call GIL helpers live in common/gil.hpp.
#include "common/gil.hpp"
