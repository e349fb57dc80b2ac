#pragma once
// Ends the calling function with the status of `expression` when it is not TRANSCRIBE_OK.

#define SENSEVOICE_TRY(expression)                                            \
  do {                                                                        \
    if (transcribe_status status_ = (expression); status_ != TRANSCRIBE_OK) { \
      return status_;                                                         \
    }                                                                         \
  } while (false)
