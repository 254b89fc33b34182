// Precompiled once per build: pybind11 and the core, which every module source includes.
#pragma once
#include <pybind11/pybind11.h>

#include "core/fastcall.hpp"
#include "core/pyhelpers.hpp"

#include <string>
#include <utility>
#include <vector>
