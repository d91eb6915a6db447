// The base library; its sources join as they are written.
