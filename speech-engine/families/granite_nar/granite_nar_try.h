#pragma once
// Passes a failing status on to the caller; the failure was logged where it arose.

#define GRANITE_NAR_TRY(expression)                                           \
  do {                                                                        \
    if (transcribe_status status_ = (expression); status_ != TRANSCRIBE_OK) { \
      return status_;                                                         \
    }                                                                         \
  } while (false)
