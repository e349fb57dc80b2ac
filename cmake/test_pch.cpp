// Carries the precompiled GoogleTest header that every test executable reuses. It has no cases of
// its own; gtest_main gives it a main.
