// What a test of a run includes: the runs (runs.h: the fixture, the
// runner) and the checker (checker.h: what the wire says a run showed, and
// what it promised).
#pragma once

#include "checker.h"
#include "runs.h"
