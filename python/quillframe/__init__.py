"""quillframe: structured logging. The native core lives in ``quillframe._native``."""
