"""The dosxattr command: shows and edits the Windows metadata records that a
file keeps in its Linux extended attributes."""
