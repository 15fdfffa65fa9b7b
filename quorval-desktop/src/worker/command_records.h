#pragma once

// The worker records that the worker commands take as arguments.

#include "worker/worker_settings.h"
