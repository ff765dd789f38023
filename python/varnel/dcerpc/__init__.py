"""DCE/RPC modules."""
