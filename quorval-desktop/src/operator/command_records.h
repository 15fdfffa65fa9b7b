#pragma once

// The operator records that the operator commands take as arguments.

#include "operator/manifest.h"
#include "operator/records_goal.h"
#include "operator/records_observation.h"
