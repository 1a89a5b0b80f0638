#pragma once

// The one place that writes the plug-in's prefix into the OBS log. The format
// must be a string literal: it is joined to the prefix at compile time, and
// blog checks it against the arguments.

#include <util/base.h>

#define TAVIREL_LOG_PREFIX "[Tavirel SRTLA] "

#define tavirel_log_info(...) blog(LOG_INFO, TAVIREL_LOG_PREFIX __VA_ARGS__)
#define tavirel_log_warning(...) blog(LOG_WARNING, TAVIREL_LOG_PREFIX __VA_ARGS__)
#define tavirel_log_error(...) blog(LOG_ERROR, TAVIREL_LOG_PREFIX __VA_ARGS__)
