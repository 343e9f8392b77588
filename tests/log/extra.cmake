# The activation step reads the debug file and runs a shell command.
set(UPGRADER_TEST_EXTRA_log maclog_activation config upgrader_shell)
