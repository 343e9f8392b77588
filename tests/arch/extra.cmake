# The layout tests read the package records through the rompack library.
set(UPGRADER_TEST_EXTRA_arch rompack)
