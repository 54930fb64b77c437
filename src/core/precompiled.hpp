// Precompiled into the libraries in the clang build: the formatting and JSON libraries and
// the standard headers nearly every source file includes. Parsing them once instead of once
// per file is a large share of what a library file costs to compile under the sanitizers.
// Not used with GCC 12, whose precompiled standard headers lose their system-header status
// and so raise its known false -Warray-bounds alarms in engine code.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
