#pragma once

// The worker records that the worker commands take as arguments; held as JSON until the worker's
// settings are built.

#include "pending_record.h"

QUORVAL_PENDING_RECORD(quorval::worker, PreferencesPatch);
