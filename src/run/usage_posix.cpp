/*
 * Binds usage_text() to the POSIX wording, a view of constant static text.
 */
#include "run/messages.h"
#include "run/usage.h"

std::string_view usage_text() { return posix_usage_text; }
