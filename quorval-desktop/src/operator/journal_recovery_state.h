#pragma once

// The state object of the journal's recovery lives with the journal.

#include "operator/journal.h"
