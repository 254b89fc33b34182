"""Host-only stand-in for PyCUDA (test infrastructure: no GPU is needed, nothing runs on a device)."""
