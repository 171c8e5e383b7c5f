// The program that builds the test programs' shared precompiled header
// (velk_test_pch in VelkHelpers.cmake); it has no tests of its own.
