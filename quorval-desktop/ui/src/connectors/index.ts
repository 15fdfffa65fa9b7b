export { useCatalog } from "./connectorApi";
