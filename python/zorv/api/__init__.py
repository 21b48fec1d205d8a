"""The API modules: zorv_convert, demo_forge and probe_passes."""
