"""Namespace of the security module."""
