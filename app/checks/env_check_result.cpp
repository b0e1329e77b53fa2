/*
 * Defines EnvCheckResult's defaulted constructor, so each member starts from its in-class
 * initializer.
 */
#include "checks/env_check_result.h"

EnvCheckResult::EnvCheckResult() = default;
