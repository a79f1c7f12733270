"""Stand-in for the host server's package, used by the tests and the demo."""
