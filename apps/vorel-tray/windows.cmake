# The Windows program: added with its backend.
