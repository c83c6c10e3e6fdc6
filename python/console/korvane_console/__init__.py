"""korvane-console: a live web console and metrics endpoint for a Korvane
server, built from the server's own log (see main.py)."""

__version__ = "@PROJECT_VERSION@"
