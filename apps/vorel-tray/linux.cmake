# The Linux program: added with its backend.
