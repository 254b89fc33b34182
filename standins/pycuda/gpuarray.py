"""Arrays on the device (the stand-in offers the module; nothing in it is used)."""
